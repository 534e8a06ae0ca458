// A REST exchange held to an OpenAPI 3.0 description (GitHub's): the
// request an operation the description declares (method and path template,
// path and query parameters declared and of their types, the body's
// properties declared and of their types), and the answer what the
// operation's response for its status describes.
//
// Types, formats, `required` and `nullable` are Ajv's; on top, every member
// of an object must be a property its schema declares (GitHub's schemas
// rarely say additionalProperties: false, but a member they do not name is
// one the service neither takes nor sends).
import Ajv from 'ajv';
import addFormats from 'ajv-formats';

const kMethods = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];

export class RestDescription {
    constructor(document) {
        this.document = document;
        this.ajv = new Ajv({ strict: false, allErrors: true, validateFormats: true });
        addFormats(this.ajv);
        this.ajv.addSchema(openApiNullable(document), 'description');
        this.validators = new Map();
        this.operations = [];
        for (const [template, item] of Object.entries(document.paths)) {
            const literal = template.replace(/\{[^}]+\}/g, '').length;
            const names = [...template.matchAll(/\{([^}]+)\}/g)].map((found) => found[1]);
            const pattern = new RegExp(`^${template.split(/\{[^}]+\}/).map(literalPattern).join('([^/]+)')}$`);
            for (const method of kMethods) {
                if (!item[method])
                    continue;
                const pointer = `#/paths/${escape(template)}/${method}`;
                const parameters = [...(item.parameters ?? []), ...(item[method].parameters ?? [])].map(
                    (parameter) => this.resolve(parameter));
                this.operations.push({ method, template, pattern, names, literal, pointer, parameters, operation: item[method] });
            }
        }
        // The most literal template first: /issues/comments before /issues/{number}.
        this.operations.sort((a, b) => b.literal - a.literal);
    }

    // The operation `method` `path` is, with its path parameters, or null.
    match(method, path) {
        for (const entry of this.operations) {
            if (entry.method !== method.toLowerCase())
                continue;
            const found = entry.pattern.exec(path);
            if (found)
                return { ...entry, pathValues: Object.fromEntries(entry.names.map((name, i) => [name, found[i + 1]])) };
        }
        return null;
    }

    // Faults of a request: method, target ("/path?query") and body text.
    checkRequest(method, target, bodyText) {
        const url = new URL(target, 'http://host');
        const entry = this.match(method, url.pathname);
        if (!entry)
            return { faults: [`${method} ${url.pathname} is no operation of the description`] };
        const faults = [];
        const where = `${method} ${entry.template}`;
        const declared = new Map(entry.parameters.map((parameter) => [`${parameter.in}:${parameter.name}`, parameter]));
        for (const [name, text] of Object.entries(entry.pathValues))
            faults.push(...this.parameter(declared.get(`path:${name}`), decodeURIComponent(text), `${where}: path {${name}}`));
        const sent = new Set();
        for (const [name, text] of url.searchParams) {
            const parameter = declared.get(`query:${name}`);
            if (!parameter) {
                faults.push(`${where}: query parameter "${name}" is not declared`);
                continue;
            }
            if (sent.has(name))
                faults.push(`${where}: query parameter "${name}" is sent twice`);
            sent.add(name);
            faults.push(...this.parameter(parameter, text, `${where}: query "${name}"`));
        }
        for (const parameter of entry.parameters) {
            if (parameter.in === 'query' && parameter.required && !sent.has(parameter.name))
                faults.push(`${where}: required query parameter "${parameter.name}" is missing`);
        }
        const requestBody = entry.operation.requestBody && this.resolve(entry.operation.requestBody);
        const bodyPointer = `${entry.operation.requestBody?.$ref ?? `${entry.pointer}/requestBody`}/content/application~1json/schema`;
        if (bodyText) {
            const schema = requestBody?.content?.['application/json']?.schema;
            if (!schema) {
                faults.push(`${where}: sends a body, where the operation takes none`);
            } else {
                const body = parseJson(bodyText);
                if (body === undefined)
                    faults.push(`${where}: the body is not JSON`);
                else
                    faults.push(...this.schemaFaults(bodyPointer, schema, body, `${where}: body`));
            }
        } else if (requestBody?.required) {
            faults.push(`${where}: the operation requires a body`);
        }
        return { faults, entry };
    }

    // Faults of an answer to `entry`'s operation. `undescribed` when the
    // description says nothing of this status (nothing to hold it to).
    checkResponse(entry, status, bodyText) {
        const where = `${entry.method.toUpperCase()} ${entry.template} answered ${status}`;
        const key = String(status);
        let response = entry.operation.responses[key];
        let pointer = `${entry.pointer}/responses/${key}`;
        if (!response && entry.operation.responses.default) {
            response = entry.operation.responses.default;
            pointer = `${entry.pointer}/responses/default`;
        }
        if (!response) {
            if (status >= 200 && status < 300)
                return { faults: [`${where}: a success the operation does not describe`] };
            return { faults: [], undescribed: true };
        }
        if (response.$ref) {
            pointer = response.$ref;
            response = this.resolve(response);
        }
        const schema = response.content?.['application/json']?.schema;
        if (!schema)
            return { faults: bodyText ? [`${where}: a body, where the response describes none`] : [] };
        const body = parseJson(bodyText);
        if (body === undefined)
            return { faults: [`${where}: the body is not JSON`] };
        return { faults: this.schemaFaults(`${pointer}/content/application~1json/schema`, schema, body, where) };
    }

    parameter(parameter, text, where) {
        if (!parameter)
            return [`${where}: not declared`];
        const schema = this.resolve(parameter.schema ?? {});
        let value = text;
        if (schema.type === 'integer' || schema.type === 'number')
            value = /^-?\d+(\.\d+)?$/.test(text) ? Number(text) : text;
        else if (schema.type === 'boolean')
            value = text === 'true' ? true : text === 'false' ? false : text;
        const faults = [];
        const validate = this.compile(`${parameter.name}:${JSON.stringify(parameter.schema)}`, parameter.schema ?? {});
        if (!validate(value))
            faults.push(...validate.errors.map((error) => `${where}: ${JSON.stringify(text)} ${error.message}`));
        return faults;
    }

    // Ajv's faults, and then members that no schema declares.
    schemaFaults(pointer, schema, value, where) {
        const validate = this.compile(pointer, { $ref: `description${pointer}` });
        const faults = [];
        if (!validate(value)) {
            for (const error of validate.errors.slice(0, 10))
                faults.push(`${where}: ${error.instancePath || '(the whole)'} ${error.message}`);
        }
        faults.push(...this.undeclared(schema, value, `${where}: `, 0));
        return faults;
    }

    compile(key, schema) {
        let validate = this.validators.get(key);
        if (!validate) {
            validate = this.ajv.compile(schema);
            this.validators.set(key, validate);
        }
        return validate;
    }

    // Members of `value` that the schema declares nowhere: an object's keys
    // outside its properties (of all its allOf, anyOf and oneOf branches),
    // where it declares properties at all.
    undeclared(schema, value, where, depth) {
        schema = this.resolve(schema);
        if (value === null || typeof value !== 'object' || depth > 40)
            return [];
        if (Array.isArray(value)) {
            const items = schema.items ?? this.branches(schema).find((branch) => branch.items)?.items;
            return items ? value.flatMap((item, index) => this.undeclared(items, item, `${where}[${index}]`, depth + 1)) : [];
        }
        const properties = {};
        let open = false;
        for (const branch of [schema, ...this.branches(schema)]) {
            Object.assign(properties, branch.properties ?? {});
            if (branch.additionalProperties !== undefined && branch.additionalProperties !== false)
                open = true;
        }
        if (Object.keys(properties).length === 0)
            return [];
        const faults = [];
        for (const [key, member] of Object.entries(value)) {
            if (key in properties)
                faults.push(...this.undeclared(properties[key], member, `${where}/${key}`, depth + 1));
            else if (!open)
                faults.push(`${where}/${key} is not a property the description declares`);
        }
        return faults;
    }

    branches(schema) {
        return [...(schema.allOf ?? []), ...(schema.anyOf ?? []), ...(schema.oneOf ?? [])]
            .map((branch) => this.resolve(branch))
            .flatMap((branch) => [branch, ...this.branches(branch)]);
    }

    resolve(node) {
        while (node && node.$ref) {
            node = node.$ref.slice(2).split('/').reduce(
                (at, part) => at[part.replace(/~1/g, '/').replace(/~0/g, '~')], this.document);
        }
        return node;
    }
}

// OpenAPI 3.0's `nullable` as JSON Schema says it, where Ajv would not
// read it so: beside no type (a $ref or an allOf), either the schema or
// null; beside an enum, null among its values (GitHub means it so: an open
// issue's "state_reason" is null, its enum names only reasons). In place;
// gives `node`.
function openApiNullable(node) {
    if (Array.isArray(node)) {
        node.forEach(openApiNullable);
    } else if (node && typeof node === 'object') {
        for (const value of Object.values(node))
            openApiNullable(value);
        if (node.nullable === true && Array.isArray(node.enum) && !node.enum.includes(null))
            node.enum.push(null);
        if (typeof node.nullable === 'boolean' && node.type === undefined) {
            const { nullable, ...rest } = node;
            for (const key of Object.keys(node))
                delete node[key];
            if (nullable)
                node.anyOf = [rest, { type: 'null' }];
            else
                Object.assign(node, rest);
        }
    }
    return node;
}

// A path template as one segment of a JSON pointer in a URI fragment.
function escape(template) {
    return encodeURIComponent(template.replace(/~/g, '~0').replace(/\//g, '~1'));
}

function literalPattern(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

function parseJson(text) {
    try {
        return JSON.parse(text);
    } catch {
        return undefined;
    }
}

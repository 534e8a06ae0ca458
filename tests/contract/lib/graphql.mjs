// A GraphQL exchange held to a schema: the request (document, operation,
// variables) as the service would validate it, and the answer's data held to
// what the document selected, field by field and type by type.
//
// Each check gives a list of faults, one sentence each naming where; empty
// when the exchange is one the service could have had.
import {
    NoDeprecatedCustomRule,
    getNamedType,
    getOperationAST,
    getVariableValues,
    isAbstractType,
    isCompositeType,
    isEnumType,
    isListType,
    isNonNullType,
    isScalarType,
    Kind,
    parse,
    validate,
    valueFromAST,
} from 'graphql';

// A request body as sent: {"query", "operationName", "variables"}. Gives
// {faults, deprecated, document, operation, variables}; `document` and
// `operation` are absent when the text could not be read.
export function checkRequest(schema, bodyText) {
    const faults = [];
    let body;
    try {
        body = JSON.parse(bodyText);
    } catch {
        return { faults: ['the request body is not JSON'], deprecated: [] };
    }
    if (typeof body !== 'object' || body === null || typeof body.query !== 'string')
        return { faults: ['the request body has no "query" text'], deprecated: [] };
    const variables = body.variables ?? {};
    if (typeof variables !== 'object' || Array.isArray(variables))
        faults.push('"variables" is not an object');
    let document;
    try {
        document = parse(body.query);
    } catch (error) {
        return { faults: [...faults, `the query does not parse: ${error.message}`], deprecated: [] };
    }
    for (const error of validate(schema, document))
        faults.push(error.message);
    const operation = getOperationAST(document, body.operationName);
    if (!operation) {
        faults.push(`no operation ${JSON.stringify(body.operationName)} in the document`);
        return { faults, deprecated: [], document };
    }
    const definitions = operation.variableDefinitions ?? [];
    const coerced = getVariableValues(schema, definitions, variables);
    for (const error of coerced.errors ?? [])
        faults.push(error.message);
    const declared = new Set(definitions.map((definition) => definition.variable.name.value));
    for (const name of Object.keys(variables)) {
        if (!declared.has(name))
            faults.push(`variable "$${name}" is sent but the operation does not declare it`);
    }
    const deprecated = validate(schema, document, [NoDeprecatedCustomRule]).map((error) => error.message);
    return { faults, deprecated, document, operation, variables: coerced.coerced ?? {} };
}

// The envelope of a 200 answer: data and/or errors (a list of objects with a
// message), extensions; nothing else.
export function checkEnvelope(answer) {
    if (typeof answer !== 'object' || answer === null || Array.isArray(answer))
        return ['the answer is not a JSON object'];
    const faults = [];
    for (const key of Object.keys(answer)) {
        if (!['data', 'errors', 'extensions'].includes(key))
            faults.push(`the answer has "${key}", not a member of a GraphQL answer`);
    }
    if (!('data' in answer) && !('errors' in answer))
        faults.push('the answer has neither "data" nor "errors"');
    if ('errors' in answer) {
        const errors = answer.errors;
        if (!Array.isArray(errors) || errors.length === 0)
            faults.push('"errors" is not a non-empty list');
        else if (!errors.every((error) => typeof error?.message === 'string'))
            faults.push('an entry of "errors" has no "message" text');
    }
    return faults;
}

// The answer's `data` for `operation` of `document`: every member a field
// the document selected (by its alias), every selected field present, each
// value of its field's type. `variables` are the coerced ones (@skip and
// @include read them).
export function checkData(schema, document, operation, variables, data) {
    const fragments = Object.fromEntries(
        document.definitions
            .filter((definition) => definition.kind === Kind.FRAGMENT_DEFINITION)
            .map((definition) => [definition.name.value, definition]));
    const root = schema.getRootType(operation.operation);
    const walker = new Walker(schema, fragments, variables);
    if (typeof data !== 'object' || data === null || Array.isArray(data))
        return ['"data" is not an object'];
    return walker.object(root, [operation.selectionSet], data, 'data');
}

// How each scalar is written in JSON. Custom scalars not listed are texts,
// as Shopify writes its own (DateTime, URL, Money, UnsignedInt64, ...).
const kScalars = {
    Int: (value) => Number.isInteger(value) && Math.abs(value) <= 2 ** 31,
    Float: (value) => typeof value === 'number',
    String: (value) => typeof value === 'string',
    ID: (value) => typeof value === 'string',
    Boolean: (value) => typeof value === 'boolean',
    JSON: () => true,
    DateTime: (value) =>
        typeof value === 'string' && /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/.test(value),
    URL: (value) => typeof value === 'string' && isAbsoluteUrl(value),
};

class Walker {
    constructor(schema, fragments, variables) {
        this.schema = schema;
        this.fragments = fragments;
        this.variables = variables;
    }

    // An object's members over the selection sets that ask for it. An
    // abstract type passes when one of its possible types fits the members.
    object(type, selectionSets, value, where) {
        if (!isAbstractType(type))
            return this.concrete(type, selectionSets, value, where);
        let best;
        for (const candidate of this.schema.getPossibleTypes(type)) {
            const faults = this.concrete(candidate, selectionSets, value, where);
            if (faults.length === 0)
                return [];
            if (!best || faults.length < best.length)
                best = faults;
        }
        return best ?? [`${where}: no type can be ${type.name}`];
    }

    concrete(type, selectionSets, value, where) {
        const fields = new Map();
        for (const selectionSet of selectionSets)
            this.collect(type, selectionSet, fields);
        const faults = [];
        for (const key of Object.keys(value)) {
            if (!fields.has(key))
                faults.push(`${where}.${key}: answered, but the query did not select it (as ${type.name})`);
        }
        for (const [key, nodes] of fields) {
            if (!(key in value)) {
                faults.push(`${where}.${key}: selected, but missing from the answer`);
                continue;
            }
            const name = nodes[0].name.value;
            if (name === '__typename') {
                if (value[key] !== type.name)
                    faults.push(`${where}.${key}: ${JSON.stringify(value[key])}, where the type is ${type.name}`);
                continue;
            }
            const field = type.getFields()[name];
            faults.push(...this.value(field.type, nodes, value[key], `${where}.${key}`));
        }
        return faults;
    }

    value(type, nodes, value, where) {
        if (isNonNullType(type)) {
            if (value === null)
                return [`${where}: null, where ${type} cannot be`];
            return this.value(type.ofType, nodes, value, where);
        }
        if (value === null)
            return [];
        if (isListType(type)) {
            if (!Array.isArray(value))
                return [`${where}: not a list, where ${type} is`];
            return value.flatMap((item, index) => this.value(type.ofType, nodes, item, `${where}[${index}]`));
        }
        if (isScalarType(type)) {
            const fits = kScalars[type.name] ?? ((text) => typeof text === 'string');
            return fits(value) ? [] : [`${where}: ${JSON.stringify(value)} is not a ${type.name}`];
        }
        if (isEnumType(type)) {
            return typeof value === 'string' && type.getValue(value)
                ? []
                : [`${where}: ${JSON.stringify(value)} is not a value of ${type.name}`];
        }
        if (isCompositeType(type)) {
            if (typeof value !== 'object' || Array.isArray(value))
                return [`${where}: not an object, where ${type.name} is`];
            const sets = nodes.map((node) => node.selectionSet).filter(Boolean);
            return this.object(getNamedType(type), sets, value, where);
        }
        return [`${where}: ${type} is not a type an answer holds`];
    }

    // The fields a selection set asks of an object of `type`, by response
    // key, as GraphQL's execution collects them.
    collect(type, selectionSet, fields) {
        for (const selection of selectionSet.selections) {
            if (!this.included(selection))
                continue;
            if (selection.kind === Kind.FIELD) {
                const key = selection.alias?.value ?? selection.name.value;
                fields.set(key, [...(fields.get(key) ?? []), selection]);
            } else if (selection.kind === Kind.INLINE_FRAGMENT) {
                if (this.applies(selection.typeCondition, type))
                    this.collect(type, selection.selectionSet, fields);
            } else {
                const fragment = this.fragments[selection.name.value];
                if (fragment && this.applies(fragment.typeCondition, type))
                    this.collect(type, fragment.selectionSet, fields);
            }
        }
    }

    applies(condition, type) {
        if (!condition)
            return true;
        const conditionType = this.schema.getType(condition.name.value);
        return conditionType === type || (isAbstractType(conditionType) && this.schema.isSubType(conditionType, type));
    }

    included(selection) {
        for (const directive of selection.directives ?? []) {
            const name = directive.name.value;
            if (name !== 'skip' && name !== 'include')
                continue;
            const argument = directive.arguments?.find((entry) => entry.name.value === 'if');
            const condition = argument ? valueFromAST(argument.value, this.schema.getType('Boolean'), this.variables) : false;
            if ((name === 'skip') === Boolean(condition))
                return false;
        }
        return true;
    }
}

function isAbsoluteUrl(text) {
    try {
        return Boolean(new URL(text));
    } catch {
        return false;
    }
}

// The faults of recorded requests (`checked`: {record, request} with request
// from checkRequest), and the deprecated fields they use.
export function requestFaults(checked, Faults) {
    const faults = new Faults();
    const deprecated = new Set();
    for (const { record, request } of checked) {
        faults.add(request.faults, record, request.operation?.name?.value ?? 'a request');
        request.deprecated.forEach((text) => deprecated.add(text));
    }
    return { faults: faults.report(), deprecated };
}

// The faults of the recorded 200 answers to valid requests, those of the
// faults in `brokenOnPurpose` left out; with how many answers were checked.
export function answerFaults(schema, checked, brokenOnPurpose, Faults) {
    const faults = new Faults();
    let answers = 0;
    for (const { record, request } of checked) {
        if (record.status !== 200 || brokenOnPurpose.has(record.fault) || request.faults.length > 0)
            continue;
        ++answers;
        const what = `the answer to ${request.operation.name?.value}`;
        let answer;
        try {
            answer = JSON.parse(record.response_body);
        } catch {
            faults.add(['the answer is not JSON'], record, what);
            continue;
        }
        faults.add(checkEnvelope(answer), record, what);
        if (answer?.data)
            faults.add(checkData(schema, request.document, request.operation, request.variables, answer.data), record, what);
    }
    return { faults: faults.report(), answers };
}

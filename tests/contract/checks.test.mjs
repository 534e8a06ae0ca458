// The checks themselves catch what they are for: over a small schema and a
// small description, each exchange of the table must be refused with the
// fault named (a check that accepts everything would pass every recording).
import assert from 'node:assert/strict';
import test from 'node:test';

import { buildSchema } from 'graphql';

import { checkData, checkEnvelope, checkRequest } from './lib/graphql.mjs';
import { RestDescription } from './lib/openapi.mjs';

const schema = buildSchema(`
    scalar DateTime
    enum Status { OPEN CLOSED }
    interface Deliverable { id: ID! }
    type Shipping implements Deliverable { id: ID! tracking: String }
    type Pickup implements Deliverable { id: ID! place: String! }
    type Item { title: String! quantity: Int! }
    type Order {
        id: ID! name: String! status: Status! updatedAt: DateTime!
        email: String @deprecated(reason: "Use contact")
        items(first: Int!): [Item!]! deliverable: Deliverable
    }
    type Query { order(id: ID!): Order orders(first: Int!, query: String): [Order!]! }
`);

const kQuery = `query One($id: ID!, $first: Int!) {
    order(id: $id) { id name status updatedAt items(first: $first) { title quantity }
                     deliverable { ... on Shipping { tracking } } }
}`;
const kVariables = { id: 'gid://o/1', first: 2 };
const kOrder = {
    id: 'gid://o/1', name: '#1', status: 'OPEN', updatedAt: '2026-01-02T03:04:05Z',
    items: [{ title: 'Unit', quantity: 1 }], deliverable: { tracking: 'RT1' },
};

function request(query, variables, operationName = 'One') {
    return JSON.stringify({ query, variables, operationName });
}

test('GraphQL requests: a field, argument or variable the schema lacks is refused', async (t) => {
    const cases = [
        { name: 'valid', body: request(kQuery, kVariables), fault: null },
        { name: 'unknown field', body: request(kQuery.replace('name status', 'name colour status'), kVariables),
          fault: 'Cannot query field "colour" on type "Order"' },
        { name: 'unknown argument', body: request(kQuery.replace('order(id: $id)', 'order(id: $id, after: "x")'), kVariables),
          fault: 'Unknown argument "after"' },
        { name: 'variable of the wrong type', body: request(kQuery, { ...kVariables, first: 'two' }),
          fault: 'Int cannot represent non-integer value' },
        { name: 'required variable missing', body: request(kQuery, { id: 'gid://o/1' }),
          fault: 'Variable "$first" of required type "Int!" was not provided' },
        { name: 'variable sent but not declared', body: request(kQuery, { ...kVariables, after: null }),
          fault: 'variable "$after" is sent but the operation does not declare it' },
        { name: 'declared variable unused', body: request(kQuery.replace('$first: Int!)', '$first: Int!, $after: String)'), kVariables),
          fault: 'Variable "$after" is never used' },
        { name: 'operation name not in the document', body: request(kQuery, kVariables, 'Two'),
          fault: 'no operation "Two"' },
    ];
    for (const { name, body, fault } of cases) {
        await t.test(name, () => {
            const faults = checkRequest(schema, body).faults;
            if (fault === null)
                assert.deepEqual(faults, []);
            else
                assert.ok(faults.some((text) => text.includes(fault)), `${JSON.stringify(faults)} lacks ${fault}`);
        });
    }
});

test('GraphQL requests: a deprecated field is told apart from a fault', () => {
    const checked = checkRequest(schema, request('query D { order(id: "1") { email } }', {}, 'D'));
    assert.deepEqual(checked.faults, []);
    assert.match(checked.deprecated.join(), /Order\.email is deprecated/);
});

test('GraphQL answers: data the query did not select, or of another type, is refused', async (t) => {
    const { document, operation, variables } = checkRequest(schema, request(kQuery, kVariables));
    const cases = [
        { name: 'valid', order: kOrder, fault: null },
        { name: 'null where the type cannot be', order: { ...kOrder, name: null }, fault: 'data.order.name: null' },
        { name: 'a field not selected', order: { ...kOrder, email: 'a@b' },
          fault: 'data.order.email: answered, but the query did not select it' },
        { name: 'a selected field missing', order: (({ status, ...rest }) => rest)(kOrder),
          fault: 'data.order.status: selected, but missing' },
        { name: 'not a value of the enum', order: { ...kOrder, status: 'Open' }, fault: 'is not a value of Status' },
        { name: 'an integer as text', order: { ...kOrder, items: [{ title: 'Unit', quantity: '1' }] },
          fault: 'data.order.items[0].quantity: "1" is not a Int' },
        { name: 'a time that is not RFC 3339', order: { ...kOrder, updatedAt: '2026-01-02 03:04' },
          fault: 'is not a DateTime' },
        { name: 'an object where a list is', order: { ...kOrder, items: { title: 'Unit', quantity: 1 } },
          fault: 'not a list' },
        { name: 'a member no possible type selects', order: { ...kOrder, deliverable: { place: 'shop' } },
          fault: 'data.order.deliverable.place: answered, but the query did not select it' },
        { name: 'a possible type with nothing selected', order: { ...kOrder, deliverable: {} }, fault: null },
    ];
    for (const { name, order, fault } of cases) {
        await t.test(name, () => {
            const faults = checkData(schema, document, operation, variables, { order });
            if (fault === null)
                assert.deepEqual(faults, []);
            else
                assert.ok(faults.some((text) => text.includes(fault)), `${JSON.stringify(faults)} lacks ${fault}`);
        });
    }
});

test('GraphQL answers: the envelope holds data, errors with messages and extensions only', () => {
    assert.deepEqual(checkEnvelope({ data: {}, extensions: { cost: {} } }), []);
    assert.match(checkEnvelope({ errors: 'Throttled' }).join(), /not a non-empty list/);
    assert.match(checkEnvelope({ errors: [{ code: 'THROTTLED' }] }).join(), /no "message"/);
    assert.match(checkEnvelope({ data: {}, cost: 1 }).join(), /"cost", not a member/);
});

const description = new RestDescription({
    openapi: '3.0.3',
    paths: {
        '/repos/{owner}/{repo}/issues': {
            get: {
                operationId: 'issues/list',
                parameters: [
                    { $ref: '#/components/parameters/owner' },
                    { name: 'repo', in: 'path', required: true, schema: { type: 'string' } },
                    { name: 'since', in: 'query', schema: { type: 'string', format: 'date-time' } },
                    { name: 'per_page', in: 'query', schema: { type: 'integer', maximum: 100 } },
                ],
                responses: {
                    200: { description: 'ok', content: { 'application/json': { schema: { type: 'array', items: { $ref: '#/components/schemas/issue' } } } } },
                },
            },
            post: {
                operationId: 'issues/create',
                parameters: [{ $ref: '#/components/parameters/owner' }, { name: 'repo', in: 'path', required: true, schema: { type: 'string' } }],
                requestBody: {
                    required: true,
                    content: { 'application/json': { schema: { type: 'object', required: ['title'], properties: {
                        title: { type: 'string' }, labels: { type: 'array', items: { oneOf: [{ type: 'string' }, { type: 'object', properties: { name: { type: 'string' } } }] } },
                    } } } },
                },
                responses: {
                    201: { description: 'ok', content: { 'application/json': { schema: { $ref: '#/components/schemas/issue' } } } },
                    404: { $ref: '#/components/responses/not_found' },
                },
            },
        },
        '/repos/{owner}/{repo}/issues/{issue_number}': {
            patch: {
                operationId: 'issues/update',
                parameters: [{ name: 'issue_number', in: 'path', required: true, schema: { type: 'integer' } }],
                responses: { 200: { description: 'ok' } },
            },
        },
    },
    components: {
        parameters: { owner: { name: 'owner', in: 'path', required: true, schema: { type: 'string' } } },
        responses: { not_found: { description: 'gone', content: { 'application/json': { schema: { $ref: '#/components/schemas/error' } } } } },
        schemas: {
            error: { type: 'object', required: ['message'], properties: { message: { type: 'string' } } },
            issue: {
                type: 'object', required: ['number', 'closed_at', 'milestone'],
                properties: {
                    number: { type: 'integer' }, closed_at: { type: 'string', format: 'date-time', nullable: true },
                    milestone: { $ref: '#/components/schemas/nullable-milestone' },
                },
            },
            'nullable-milestone': { type: 'object', nullable: true, required: ['title'], properties: { title: { type: 'string' } } },
        },
    },
});

test('REST requests: an undeclared operation, parameter or property, or a wrong type, is refused', async (t) => {
    const cases = [
        { name: 'valid listing', method: 'GET', target: '/repos/o/r/issues?since=2026-01-02T03:04:05Z&per_page=100', fault: null },
        { name: 'valid creation', method: 'POST', target: '/repos/o/r/issues', body: { title: 't', labels: ['a', { name: 'b' }] }, fault: null },
        { name: 'no such path', method: 'GET', target: '/repos/o/r/pulls', fault: 'GET /repos/o/r/pulls is no operation' },
        { name: 'no such method', method: 'DELETE', target: '/repos/o/r/issues', fault: 'is no operation' },
        { name: 'undeclared query parameter', method: 'GET', target: '/repos/o/r/issues?sort=updated', fault: 'query parameter "sort" is not declared' },
        { name: 'query parameter of the wrong type', method: 'GET', target: '/repos/o/r/issues?per_page=many', fault: 'query "per_page": "many" must be integer' },
        { name: 'query parameter out of range', method: 'GET', target: '/repos/o/r/issues?per_page=101', fault: 'must be <= 100' },
        { name: 'query parameter of the wrong format', method: 'GET', target: '/repos/o/r/issues?since=yesterday', fault: 'must match format "date-time"' },
        { name: 'path parameter of the wrong type', method: 'PATCH', target: '/repos/o/r/issues/first', fault: 'path {issue_number}: "first" must be integer' },
        { name: 'undeclared body property', method: 'POST', target: '/repos/o/r/issues', body: { title: 't', colour: 'red' }, fault: 'body: /colour is not a property' },
        { name: 'body property of the wrong type', method: 'POST', target: '/repos/o/r/issues', body: { title: 't', labels: [1] }, fault: 'body: /labels/0' },
        { name: 'required body property missing', method: 'POST', target: '/repos/o/r/issues', body: { labels: [] }, fault: "must have required property 'title'" },
        { name: 'required body missing', method: 'POST', target: '/repos/o/r/issues', fault: 'requires a body' },
        { name: 'a body where none is taken', method: 'GET', target: '/repos/o/r/issues', body: {}, fault: 'sends a body' },
    ];
    for (const { name, method, target, body, fault } of cases) {
        await t.test(name, () => {
            const faults = description.checkRequest(method, target, body === undefined ? '' : JSON.stringify(body)).faults;
            if (fault === null)
                assert.deepEqual(faults, []);
            else
                assert.ok(faults.some((text) => text.includes(fault)), `${JSON.stringify(faults)} lacks ${fault}`);
        });
    }
});

test('REST answers: a shape the description does not give its status is refused', async (t) => {
    const create = description.match('POST', '/repos/o/r/issues');
    const update = description.match('PATCH', '/repos/o/r/issues/1');
    const issue = { number: 1, closed_at: null, milestone: null };
    const cases = [
        { name: 'valid, nullable members null', entry: create, status: 201, body: issue, fault: null },
        { name: 'valid error through a shared response', entry: create, status: 404, body: { message: 'Not Found' }, fault: null },
        { name: 'required member missing', entry: create, status: 201, body: { number: 1, closed_at: null }, fault: "required property 'milestone'" },
        { name: 'member of the wrong type', entry: create, status: 201, body: { ...issue, number: '1' }, fault: '/number must be integer' },
        { name: 'member not declared', entry: create, status: 201, body: { ...issue, padding: 'x' }, fault: '/padding is not a property' },
        { name: 'nested member not declared', entry: create, status: 201, body: { ...issue, milestone: { title: 'm', due: 1 } }, fault: '/milestone/due is not a property' },
        { name: 'body not JSON', entry: create, status: 201, body: '{"number":', fault: 'the body is not JSON' },
        { name: 'a success not described', entry: create, status: 200, body: issue, fault: 'a success the operation does not describe' },
        { name: 'a body where the response has none', entry: update, status: 200, body: issue, fault: 'describes none' },
    ];
    for (const { name, entry, status, body, fault } of cases) {
        await t.test(name, () => {
            const text = typeof body === 'string' ? body : JSON.stringify(body);
            const faults = description.checkResponse(entry, status, text).faults;
            if (fault === null)
                assert.deepEqual(faults, []);
            else
                assert.ok(faults.some((entryText) => entryText.includes(fault)), `${JSON.stringify(faults)} lacks ${fault}`);
        });
    }
    assert.equal(description.checkResponse(create, 502, '<html>').undescribed, true);
});

// The Shopify client's requests and the fake Shopify's answers, as recorded
// by the suites, held to Shopify's Admin GraphQL schema of the version the
// client pins.
import assert from 'node:assert/strict';
import test from 'node:test';

import { loadShopifySchema, shopifyClientVersion, shopifySchemaVersion } from './lib/descriptions.mjs';
import { checkData, checkEnvelope, checkRequest } from './lib/graphql.mjs';
import { Faults, kBrokenOnPurpose, readRecords } from './lib/records.mjs';

// Every operation the client can send, by operationName. A query shape the
// client gains joins here in one line; the suite then fails until a test
// makes the client send it.
const kOperations = [
    'Orders',  // the first pages of one or several searches, joined
    'OrderStamps',  // an idle pass's light read: each order's stamp
    'OrdersById',  // the orders whose stamp changed, in full
    'OrderLineItems',
    'OrderFulfillments',
    'FulfillmentLineItems',
    'OrderReturns',
    'BulkOrders',  // a first import's bulk operation (bulkOperationRunQuery)
    'BulkOperation',  // its poll, by id
];

const schema = loadShopifySchema();
const exchanges = readRecords('shopify').filter((record) => record.method === 'POST');
const checked = exchanges.map((record) => ({ record, request: checkRequest(schema, record.request_body) }));

test('the schema is the Admin API version the client asks for', () => {
    assert.equal(shopifySchemaVersion(), shopifyClientVersion());
});

test('every request is a valid operation of the schema, with its variables', (t) => {
    const faults = new Faults();
    const deprecated = new Set();
    for (const { record, request } of checked) {
        faults.add(request.faults, record, request.operation?.name?.value ?? 'a request');
        request.deprecated.forEach((text) => deprecated.add(text));
    }
    for (const text of deprecated)
        t.diagnostic(`deprecated: ${text}`);
    assert.deepEqual(faults.report(), []);
});

test('every answer of the fake has the shape its query selected', (t) => {
    const faults = new Faults();
    let answers = 0;
    for (const { record, request } of checked) {
        if (record.status !== 200 || kBrokenOnPurpose.shopify.has(record.fault) || request.faults.length > 0)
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
    t.diagnostic(`${checked.length} requests, ${answers} answers checked`);
    assert.deepEqual(faults.report(), []);
});

test('every operation the client can send is exercised by a suite', () => {
    const sent = new Set(checked.map(({ request }) => request.operation?.name?.value));
    assert.deepEqual(kOperations.filter((name) => !sent.has(name)), []);
    assert.deepEqual([...sent].filter((name) => !kOperations.includes(name)), [],
                     'an operation the suite does not list: add it to kOperations');
});

// The Shopify client's requests and the fake Shopify's answers, as recorded
// by the suites, held to Shopify's Admin GraphQL schema of the version the
// client pins.
import assert from 'node:assert/strict';
import test from 'node:test';

import { loadShopifySchema, shopifyClientVersion, shopifySchemaVersion } from './lib/descriptions.mjs';
import { answerFaults, checkRequest, requestFaults } from './lib/graphql.mjs';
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
    // Pending: the bulk export's mutation and its poll, once the client sends them.
];

const schema = loadShopifySchema();
const exchanges = readRecords('shopify').filter((record) => record.method === 'POST');
const checked = exchanges.map((record) => ({ record, request: checkRequest(schema, record.request_body) }));

test('the schema is the Admin API version the client asks for', () => {
    assert.equal(shopifySchemaVersion(), shopifyClientVersion());
});

test('every request is a valid operation of the schema, with its variables', (t) => {
    const { faults, deprecated } = requestFaults(checked, Faults);
    for (const text of deprecated)
        t.diagnostic(`deprecated: ${text}`);
    assert.deepEqual(faults, []);
});

test('every answer of the fake has the shape its query selected', (t) => {
    const { faults, answers } = answerFaults(schema, checked, kBrokenOnPurpose.shopify, Faults);
    t.diagnostic(`${checked.length} requests, ${answers} answers checked`);
    assert.deepEqual(faults, []);
});

test('every operation the client can send is exercised by a suite', () => {
    const sent = new Set(checked.map(({ request }) => request.operation?.name?.value));
    assert.deepEqual(kOperations.filter((name) => !sent.has(name)), []);
    assert.deepEqual([...sent].filter((name) => !kOperations.includes(name)), [],
                     'an operation the suite does not list: add it to kOperations');
});

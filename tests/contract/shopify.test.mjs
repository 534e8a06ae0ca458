// The Shopify client's requests and the fake Shopify's answers, as recorded
// by the suites, held to Shopify's Admin GraphQL schema of the version the
// client pins.
import assert from 'node:assert/strict';
import test from 'node:test';

import { loadShopifySchema, shopifyClientVersion, shopifySchemaVersion } from './lib/descriptions.mjs';
import { defineGraphQLChecks } from './lib/graphql_checks.mjs';
import { kBrokenOnPurpose } from './lib/records.mjs';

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
defineGraphQLChecks({ service: 'shopify', schema, operations: kOperations, brokenOnPurpose: kBrokenOnPurpose.shopify });

test('the schema is the Admin API version the client asks for', () => {
    assert.equal(shopifySchemaVersion(), shopifyClientVersion());
});

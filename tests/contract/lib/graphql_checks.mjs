// The checks every GraphQL service's exchanges get, as node:test tests: each
// request valid against the schema, each answer of the fake the shape its
// query selected, and every operation the client can send exercised.
import assert from 'node:assert/strict';
import test from 'node:test';

import { answerFaults, checkRequest, requestFaults } from './graphql.mjs';
import { Faults, readRecords } from './records.mjs';

// `service`: whose records ("shopify"); `operations`: every operationName
// the client can send; `brokenOnPurpose`: the scripted faults whose answers
// are not held to the schema.
export function defineGraphQLChecks({ service, schema, operations, brokenOnPurpose }) {
    const exchanges = readRecords(service).filter((record) => record.method === 'POST');
    const checked = exchanges.map((record) => ({ record, request: checkRequest(schema, record.request_body) }));

    test('every request is a valid operation of the schema, with its variables', (t) => {
        const { faults, deprecated } = requestFaults(checked, Faults);
        for (const text of deprecated)
            t.diagnostic(`deprecated: ${text}`);
        assert.deepEqual(faults, []);
    });

    test('every answer of the fake has the shape its query selected', (t) => {
        const { faults, answers } = answerFaults(schema, checked, brokenOnPurpose, Faults);
        t.diagnostic(`${checked.length} requests, ${answers} answers checked`);
        assert.ok(answers > 0, 'no answer was recorded');
        assert.deepEqual(faults, []);
    });

    test('every operation the client can send is exercised by a suite', () => {
        const sent = new Set(checked.map(({ request }) => request.operation?.name?.value));
        assert.deepEqual(operations.filter((name) => !sent.has(name)), []);
        assert.deepEqual([...sent].filter((name) => !operations.includes(name)), [],
                         'an operation the suite does not list: add it to kOperations');
    });
}

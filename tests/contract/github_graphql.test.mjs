// The project client's GraphQL requests and the fake GitHub GraphQL
// endpoint's answers, as recorded by the suites, held to GitHub's GraphQL
// schema (@octokit/graphql-schema, pinned in package.json).
import assert from 'node:assert/strict';
import test from 'node:test';

import { schema as published } from '@octokit/graphql-schema';
import { buildClientSchema } from 'graphql';

import { answerFaults, checkRequest, requestFaults } from './lib/graphql.mjs';
import { Faults, kBrokenOnPurpose, readRecords } from './lib/records.mjs';

// Every operation the client can send, by operationName. A query shape the
// client gains joins here in one line; the suite then fails until a test
// makes the client send it.
const kOperations = [
    'ProjectFields',  // the owner, the project and its fields
    'ProjectItems',  // a page of the project's items with their values
];

// From the introspection answer the package ships: its SDL text defines a
// field of EnterpriseOwnerInfo twice, which graphql-js refuses to build.
const schema = buildClientSchema(published.json.data ?? published.json);
const exchanges = readRecords('github_graphql').filter((record) => record.method === 'POST');
const checked = exchanges.map((record) => ({ record, request: checkRequest(schema, record.request_body) }));

test('every request is a valid operation of the schema, with its variables', (t) => {
    const { faults, deprecated } = requestFaults(checked, Faults);
    for (const text of deprecated)
        t.diagnostic(`deprecated: ${text}`);
    assert.deepEqual(faults, []);
});

test('every answer of the fake has the shape its query selected', (t) => {
    const { faults, answers } = answerFaults(schema, checked, kBrokenOnPurpose.github_graphql, Faults);
    t.diagnostic(`${checked.length} requests, ${answers} answers checked`);
    assert.ok(answers > 0, 'no answer was recorded');
    assert.deepEqual(faults, []);
});

test('every operation the client can send is exercised by a suite', () => {
    const sent = new Set(checked.map(({ request }) => request.operation?.name?.value));
    assert.deepEqual(kOperations.filter((name) => !sent.has(name)), []);
    assert.deepEqual([...sent].filter((name) => !kOperations.includes(name)), [],
                     'an operation the suite does not list: add it to kOperations');
});

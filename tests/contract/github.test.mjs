// The GitHub client's requests (those of edit delivery's flusher and of
// `token check`) and the fake GitHub's answers, as recorded by the suites,
// held to GitHub's REST description.
import assert from 'node:assert/strict';
import test from 'node:test';

import { loadGitHubDescription } from './lib/descriptions.mjs';
import { RestDescription } from './lib/openapi.mjs';
import { Faults, kBrokenOnPurpose, readRecords } from './lib/records.mjs';

// Every operation the client can send, by the description's operationId.
// A call the client gains joins here in one line; the suite then fails
// until a test makes the client send it.
const kOperations = [
    'users/get-authenticated',
    'repos/get',
    'issues/create',
    'issues/update',
    'issues/list-for-repo',
    'issues/create-comment',
    'issues/list-comments',
    'issues/add-sub-issue',
];

const description = new RestDescription(loadGitHubDescription());
const checked = readRecords('github').map((record) => ({
    record,
    request: description.checkRequest(record.method, record.target, record.request_body),
}));

test('every request is an operation of the description, with declared parameters and body', () => {
    const faults = new Faults();
    for (const { record, request } of checked)
        faults.add(request.faults, record, `${record.method} ${record.target}`);
    assert.deepEqual(faults.report(), []);
});

test('every answer of the fake is what the description says of its status', (t) => {
    const faults = new Faults();
    const undescribed = new Map();
    for (const { record, request } of checked) {
        if (!request.entry || kBrokenOnPurpose.github.has(record.fault))
            continue;
        const response = description.checkResponse(request.entry, record.status, record.response_body);
        faults.add(response.faults, record, `${record.method} ${record.target}`);
        if (response.undescribed) {
            const key = `${record.status} to ${request.entry.operation.operationId}`;
            undescribed.set(key, (undescribed.get(key) ?? 0) + 1);
        }
    }
    t.diagnostic(`${checked.length} exchanges checked`);
    for (const [key, count] of undescribed)
        t.diagnostic(`not described, so not checked: ${key} (${count}x)`);
    assert.deepEqual(faults.report(), []);
});

test('every operation the client can send is exercised by a suite', () => {
    const sent = new Set(checked.map(({ request }) => request.entry?.operation.operationId).filter(Boolean));
    assert.deepEqual(kOperations.filter((name) => !sent.has(name)), []);
    assert.deepEqual([...sent].filter((name) => !kOperations.includes(name)), [],
                     'an operation the suite does not list: add it to kOperations');
});

// The project client's GraphQL requests and the fake GitHub GraphQL
// endpoint's answers, as recorded by the suites, held to GitHub's GraphQL
// schema (@octokit/graphql-schema, pinned in package.json).
import { schema as published } from '@octokit/graphql-schema';
import { buildClientSchema } from 'graphql';

import { defineGraphQLChecks } from './lib/graphql_checks.mjs';
import { kBrokenOnPurpose } from './lib/records.mjs';

// Every operation the client can send, by operationName. A query shape the
// client gains joins here in one line; the suite then fails until a test
// makes the client send it.
const kOperations = [
    'ProjectFields',  // the owner, the project and its fields
    'ProjectItems',  // a page of the project's items with their values
    'ProjectItem',  // one item before the flusher writes it: updatedAt, draft id, values
    'ProjectDrafts',  // a page of items with the drafts' bodies (markers after a lost answer)
    'SetProjectField',  // updateProjectV2ItemFieldValue
    'ClearProjectField',  // clearProjectV2ItemFieldValue
    'AddProjectDraft',  // addProjectV2DraftIssue
    'SetDraftTitle',  // updateProjectV2DraftIssue
];

// From the introspection answer the package ships: its SDL text defines a
// field of EnterpriseOwnerInfo twice, which graphql-js refuses to build.
const schema = buildClientSchema(published.json.data ?? published.json);
defineGraphQLChecks({ service: 'github_graphql', schema, operations: kOperations, brokenOnPurpose: kBrokenOnPurpose.github_graphql });

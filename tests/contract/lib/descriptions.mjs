// The services' published descriptions the suite holds the exchanges to:
// which package and file each is (pinned in package.json, fetched by
// fetch-descriptions.mjs), and loading them.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gunzipSync } from 'node:zlib';

import { buildClientSchema } from 'graphql';

const suite = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const source = path.resolve(suite, '../..');

export const pins = JSON.parse(readFileSync(path.join(suite, 'package.json'), 'utf8')).descriptions;

// Where the fetched file of description `name` ("shopify", "github") lies.
export function descriptionFile(name) {
    return path.join(suite, '.descriptions', name, path.basename(pins[name].file));
}

// The Admin API version of the pinned Shopify schema file
// (".../admin_2026-10.json.gz" gives "2026-10").
export function shopifySchemaVersion() {
    return /admin_([^/]+)\.json\.gz$/.exec(pins.shopify.file)[1];
}

// The version the Shopify client asks for (kDefaultApiVersion).
export function shopifyClientVersion() {
    const header = readFileSync(path.join(source, 'service/sync/shopify/options.hpp'), 'utf8');
    return /kDefaultApiVersion\s*=\s*"([^"]+)"/.exec(header)[1];
}

// Shopify's Admin GraphQL schema, from the introspection answer the package ships.
export function loadShopifySchema() {
    const introspection = JSON.parse(gunzipSync(readFileSync(descriptionFile('shopify'))).toString('utf8'));
    return buildClientSchema(introspection.data ?? introspection);
}

// GitHub's REST description (OpenAPI 3.0).
export function loadGitHubDescription() {
    return JSON.parse(readFileSync(descriptionFile('github'), 'utf8'));
}

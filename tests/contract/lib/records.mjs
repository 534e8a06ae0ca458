// The exchanges the fakes recorded (testing/fake_server/): one JSON
// object a line in the files of the folder HARBROOK_CONTRACT_RECORD names.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

// The scripted faults whose answers are deliberately not the service's (a
// body cut short or not JSON, a placeholder answered late): their requests
// are held to the description, their answers are not. Every other answer,
// a scripted error included, must be one the service could send.
export const kBrokenOnPurpose = {
    github: new Set(['delay', 'reset', 'applied_then_reset', 'malformed_json', 'oversized']),
    shopify: new Set(['delay', 'cut_body']),
};

// The recorded exchanges with `service` ("github", "shopify"), each with the
// file and line it came from.
export function readRecords(service) {
    const folder = process.env.HARBROOK_CONTRACT_RECORD;
    if (!folder)
        throw new Error('HARBROOK_CONTRACT_RECORD names no folder: run the suite through tests/contract/run');
    const records = [];
    for (const file of readdirSync(folder).filter((name) => name.startsWith(`${service}-`) && name.endsWith('.jsonl'))) {
        const lines = readFileSync(path.join(folder, file), 'utf8').split('\n');
        lines.forEach((line, index) => {
            if (line)
                records.push({ ...JSON.parse(line), from: `${file}:${index + 1}` });
        });
    }
    return records;
}

// Faults of many exchanges, each distinct text once with how often it came
// and the first exchange that showed it.
export class Faults {
    constructor() {
        this.seen = new Map();
    }

    // Faults that differ only in a list's index ("nodes[3]", "/3/") are one.
    add(faults, record, what) {
        for (const fault of faults.map((text) => text.replace(/\[\d+\]/g, '[]').replace(/\/\d+(?=\/|\s)/g, '/*'))) {
            const entry = this.seen.get(fault);
            if (entry)
                ++entry.count;
            else
                this.seen.set(fault, { count: 1, example: `${record.program} (${record.from}) ${what}` });
        }
    }

    // One paragraph a fault; empty when none.
    report() {
        return [...this.seen].map(([fault, { count, example }]) => `${fault}\n    ${count}x, first in ${example}`);
    }
}

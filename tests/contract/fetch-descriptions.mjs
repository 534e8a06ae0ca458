// Fetches the services' published descriptions named in package.json's
// "descriptions": each package at its pinned version through npm's own
// client (`npm pack`), its tarball checked against the pinned integrity, and
// only the one file the suite reads taken out of it. The packages are not
// installed: Shopify's also depends on its command-line tools (hundreds of
// megabytes) and GitHub's holds every GitHub edition's description (400 MB
// unpacked), where the suite needs one file of each.
//
// Usage: node fetch-descriptions.mjs   (from any folder)
// The files land in .descriptions/NAME/ (ignored by git, and left alone by
// `npm ci`); a file already fetched at the pinned integrity is kept. Exit
// status 1 when a download or a check fails.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { descriptionFile, pins } from './lib/descriptions.mjs';

for (const [name, pin] of Object.entries(pins)) {
    const target = descriptionFile(name);
    const stamp = `${target}.integrity`;
    if (existsSync(target) && existsSync(stamp) && readFileSync(stamp, 'utf8') === pin.integrity)
        continue;
    const scratch = mkdtempSync(path.join(tmpdir(), 'harbrook-descriptions-'));
    try {
        const packageRef = `${pin.package}@${pin.version}`;
        const packed = JSON.parse(execFileSync('npm', ['pack', packageRef, '--json', '--pack-destination', scratch],
                                               { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }));
        const tarball = path.join(scratch, packed[0].filename);
        const integrity = `sha512-${createHash('sha512').update(readFileSync(tarball)).digest('base64')}`;
        if (integrity !== pin.integrity) {
            console.error(`fetch-descriptions: ${packageRef} is ${integrity}, pinned ${pin.integrity}`);
            process.exit(1);
        }
        execFileSync('tar', ['-xzf', tarball, '-C', scratch, `package/${pin.file}`]);
        mkdirSync(path.dirname(target), { recursive: true });
        writeFileSync(target, readFileSync(path.join(scratch, 'package', pin.file)));
        writeFileSync(stamp, pin.integrity);
        console.error(`fetch-descriptions: ${packageRef} ${pin.file}`);
    } finally {
        rmSync(scratch, { recursive: true, force: true });
    }
}

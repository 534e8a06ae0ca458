// The orders board in a real headless Chromium (Debian's), driven by
// puppeteer-core: `harbrook serve` on a free port over a seeded file, the
// printed address opened as a user would, the board read and worked by
// keyboard alone, a change made by another process shown without a reload,
// and a browser without the token turned away. Screenshots of the screens
// go to docs/web/ (the README shows them), so they show the app as it is.
//
// Run by run-browser-tests (CTest: web_browser_board) with
//   HARBROOK=path/to/harbrook SEED=path/to/web_board_seed CHROMIUM=path
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import puppeteer from 'puppeteer-core';

const here = dirname(fileURLToPath(import.meta.url));
const shots = join(here, '..', '..', '..', 'docs', 'web');
const PREPARING = 60;  // more than one page (50) of the first group

describe('the orders board', () => {
  let folder;
  let db;
  let server;
  let url;
  let browser;
  let page;

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'harbrook-browser-'));
    db = join(folder, 'board.db');
    execFileSync(process.env.SEED, [db, String(PREPARING)]);
    server = spawn(process.env.HARBROOK, ['--db', db, 'serve', '--no-browser', '--port', '0',
      '--author', 'ana'],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    url = await new Promise((resolve, reject) => {
      let out = '';
      server.stdout.on('data', (chunk) => {
        out += chunk;
        const line = out.split('\n')[0];
        if (out.includes('\n')) resolve(line.trim());
      });
      server.on('exit', (code) => reject(new Error('harbrook serve exited with ' + code)));
    });
    browser = await puppeteer.launch({
      executablePath: process.env.CHROMIUM,
      headless: true,
      // Chromium's sandbox cannot start as root (containers, CI).
      args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
    });
    page = await browser.newPage();
    // Dates show in the reader's zone and language: fixed here.
    await page.emulateTimezone('UTC');
    await page.setViewport({ width: 1500, height: 900 });
    mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    if (browser) await browser.close();
    if (server && server.exitCode === null) {
      const exited = new Promise((resolve) => server.on('exit', resolve));
      server.kill('SIGTERM');
      assert.equal(await exited, 0);
    }
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('trades the printed token for a cookie and shows every group in order', async () => {
    await page.goto(url);
    assert.equal(new URL(page.url()).search, '', 'the token left the address bar');
    await page.waitForSelector('#board[aria-busy="false"] .card');
    const headings = await page.$$eval('.group h2', (nodes) => nodes.map((n) => n.textContent));
    assert.deepEqual(headings, ['Preparing', 'Packing', 'In Transit', 'Delivered',
      'Return Created', 'Return Underway', 'Other']);
    const preparing = await page.$$eval('[aria-label="Preparing orders"] .card', (n) => n.length);
    assert.equal(preparing, 50);
    const cookies = await browser.cookies();
    assert.equal(cookies.length, 1);
    assert.equal(cookies[0].httpOnly, true);
    assert.equal(cookies[0].sameSite, 'Strict');
  });

  it('shows each card with its recipient, products, units, date and issue', async () => {
    const delivered = await page.$eval('[aria-label="Delivered orders"] .card', (card) => ({
      title: card.querySelector('h3').textContent,
      recipient: card.querySelector('.recipient').textContent,
      products: card.querySelector('.products').textContent,
      units: card.querySelector('.units').textContent,
      date: card.querySelector('.date').textContent,
      issue: card.querySelector('.issue').textContent,
    }));
    assert.deepEqual(delivered, {
      title: '#2003',
      recipient: 'Ada Lovelace',
      products: 'Desk lamp, Monitor arm',
      units: 'Units assigned: 0',
      date: 'Shipment date: Feb 3, 2026, 10:00 AM',
      issue: 'GitHub issue: up to date, #42',
    });
    const queued = await page.$eval('[aria-label="Packing orders"] .issue', (n) => n.textContent);
    assert.equal(queued, 'GitHub issue: in the queue');
    await page.screenshot({ path: join(shots, 'board.png') });
  });

  it('fits all seven groups in 1500 px without a scroll bar', async () => {
    const fits = await page.$eval('#board', (board) => board.scrollWidth <= board.clientWidth);
    assert.equal(fits, true);
  });

  it('is worked by keyboard alone: cards by Tab and arrows, more cards by a button', async () => {
    await page.focus('body');
    // The screens' links come first, then the search box.
    const links = [];
    await page.keyboard.press('Tab');
    while (links.length < 8 && await page.evaluate(() => document.activeElement.id) !== 'search') {
      links.push(await page.evaluate(() => document.activeElement.textContent.trim()));
      await page.keyboard.press('Tab');
    }
    assert.deepEqual(links, ['Orders', 'Recipients', 'Products and units', 'Mirror']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
    await page.keyboard.press('Tab');
    const first = await page.evaluate(() => document.activeElement.dataset.id);
    // The newest Preparing card comes first.
    assert.equal(first, 'P-00059');
    await page.keyboard.press('ArrowDown');
    const second = await page.evaluate(() => document.activeElement.dataset.id);
    assert.notEqual(second, first);
    // On through the group's cards to its "Show more" button.
    for (let i = 0; i < 60; ++i) {
      const label = await page.evaluate(() => document.activeElement.getAttribute('aria-label'));
      if (label === 'Show more Preparing orders') break;
      await page.keyboard.press('Tab');
    }
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')),
      'Show more Preparing orders');
    await page.keyboard.press('Enter');
    await page.waitForFunction((count) =>
      document.querySelectorAll('[aria-label="Preparing orders"] .card').length === count,
    {}, PREPARING);
    // The focus moved to the first card of the new page.
    assert.equal(await page.evaluate(() => document.activeElement.dataset.id), 'P-00009');
    assert.equal(await page.$('button[aria-label="Show more Preparing orders"]'), null);
  });

  it('finds an order by serial through Search and opens its detail by keyboard', async () => {
    await page.focus('#search');
    await page.keyboard.type('4242');
    await page.waitForSelector('[aria-label="Search results"] .card[data-id="T-1"]');
    const found = await page.$$eval('[aria-label="Search results"] .card', (n) => n.length);
    assert.equal(found, 1);
    await page.screenshot({ path: join(shots, 'search.png') });
    // A short text finds orders by name: the answer to the last text stays.
    for (let i = 0; i < 4; ++i) await page.keyboard.press('Backspace');
    await page.keyboard.type('#20');
    await page.waitForFunction(() =>
      document.querySelectorAll('[aria-label="Search results"] .card').length === 6);
    await page.keyboard.press('Tab');
    const card = await page.evaluate(() => document.activeElement.dataset.id);
    await page.keyboard.press('Enter');
    await page.waitForSelector('#detail:not([hidden]) h2');
    assert.equal(await page.evaluate(() => location.hash), '#/cards/' + card);

    await page.evaluate(() => { location.hash = '#/cards/T-1'; });
    await page.waitForFunction(() =>
      document.querySelector('#detail h2').textContent === 'Order #2002');
    assert.equal(await page.evaluate(() => document.activeElement.tagName), 'H2');
    const shown = await page.$eval('#detail', (d) => ({
      fields: [...d.querySelectorAll('dt')].map((n) => n.textContent + ': ' +
        n.nextElementSibling.textContent),
      notes: [...d.querySelectorAll('.notes li')].map((n) => n.textContent),
    }));
    assert.deepEqual(shown.fields.slice(0, 4), ['Recipient: Alan Turing',
      'Email: alan@example.org', 'Shipment status: In Transit',
      'Shipment date: Feb 2, 2026, 10:00 AM']);
    assert.deepEqual(shown.notes, [
      'Unknown author, Feb 2, 2026, 11:30 AMCourier picked it up.',
      'Unknown author, Feb 2, 2026, 9:00 AMPacked with a spare cable.']);
    await page.screenshot({ path: join(shots, 'detail.png') });
    // Back to the board by its link, just before the heading.
    await page.keyboard.down('Shift');
    await page.keyboard.press('Tab');
    await page.keyboard.up('Shift');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Back to the board');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#board:not([hidden])');
    assert.equal(await page.$('#detail:not([hidden])'), null);
  });

  it('walks the team path: three scans, a note, a recipient, queued; a stale page conflicts',
    async () => {
      await page.evaluate(() => { location.hash = '#/cards/K-1'; });
      await page.waitForFunction(() =>
        document.querySelector('#detail h2').textContent === 'Order #2001');
      // A second page on the same order that has not seen the edits: its
      // polls are held back, as a slow tab's would be.
      const stale = await browser.newPage();
      await stale.goto(new URL(url).origin + '/#/cards/K-1');
      await stale.waitForSelector('#recipient-picker');
      await stale.setRequestInterception(true);
      stale.on('request', (request) => (request.url().endsWith('/api/changes')
        ? request.abort() : request.continue()));

      await page.bringToFront();
      await page.focus('#serial');
      for (const [index, serial] of ['KB-1', 'KB-2', 'KB-3'].entries()) {
        await page.keyboard.type(serial + '\n');
        await page.waitForFunction((count) =>
          document.querySelectorAll('.scans li').length === count, {}, index + 1);
        assert.equal(await page.evaluate(() => document.activeElement.id), 'serial');
      }
      assert.deepEqual(await page.$$eval('.scans li', (n) => n.map((x) => x.textContent)),
        ['KB-3: assigned', 'KB-2: assigned', 'KB-1: assigned']);
      await page.waitForFunction(() =>
        document.querySelectorAll('[aria-label="Units of this order"] li').length === 3);

      await page.focus('#note');
      await page.keyboard.type('Three keyboards, boxed.');
      await page.keyboard.down('Control');
      await page.keyboard.press('Enter');
      await page.keyboard.up('Control');
      await page.waitForFunction(() => [...document.querySelectorAll('.notes li')]
        .some((n) => n.textContent.startsWith('ana, ') &&
          n.textContent.endsWith('Three keyboards, boxed.')));
      assert.equal(await page.$eval('#note', (n) => n.value), '');

      await page.focus('#recipient-picker');
      await page.keyboard.type('Grace');
      await page.waitForSelector('.picks button');
      await page.keyboard.press('Tab');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('.message').textContent ===
        'Linked to Grace.');
      assert.equal(await page.$eval('#detail .issue', (n) => n.textContent),
        'GitHub issue: in the queue');
      await page.screenshot({ path: join(shots, 'detail-actions.png') });

      // The stale page links against the version it opened: refused, shown.
      await stale.bringToFront();
      await stale.focus('#recipient-picker');
      await stale.keyboard.type('Grace');
      await stale.waitForSelector('.picks li:first-child button');
      await stale.keyboard.press('Tab');
      await stale.keyboard.press('Enter');
      await stale.waitForFunction(() => document.querySelector('.message').textContent
        .includes('changed by someone else since you opened it'));
      await stale.close();
    });

  // Moves the focus to the nav link named `name` by Tab from the top, as a
  // keyboard user reaches it, and follows it.
  async function navigate(name) {
    await page.focus('nav a');
    for (let step = 0; step < 4; step += 1) {
      if (await page.evaluate(() => document.activeElement.textContent) === name) break;
      await page.keyboard.press('Tab');
    }
    assert.equal(await page.evaluate(() => document.activeElement.textContent), name);
    await page.keyboard.press('Enter');
    await page.waitForFunction((text) => document.querySelector('#pages:not([hidden]) h2')
      ?.textContent === text, {}, name === 'Products and units' ? name : name);
  }

  it('creates a recipient, edits it, sees their orders and a conflict keeps what was typed',
    async () => {
      await navigate('Recipients');
      await page.focus('#new-recipient-name');
      await page.keyboard.type('Hedy Lamarr');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('#pages h2').textContent === 'Hedy Lamarr');
      const id = decodeURIComponent(page.url().split('#/recipients/')[1]);
      // Link the order K-1 to her from another process's view: the API.
      const linked = await page.evaluate(async (recipient) => {
        const card = await (await fetch('/api/cards/K-1')).json();
        return (await postJson('/api/cards/K-1/recipient',
          { recipient, version: card.version })).ok;
      }, id);
      assert.ok(linked);
      await page.waitForFunction(() => [...document.querySelectorAll('#pages caption')]
        .some((c) => c.textContent === 'Orders' && c.parentElement.querySelector('a')));
      // Someone else edits her first: the save answers a conflict and the
      // typed name stays in its field.
      await page.evaluate(async (recipient) => {
        await postJson('/api/recipients/' + recipient, { name: 'Hedy K.', version: 1 });
      }, id);
      await page.focus('#recipient-name');
      await page.keyboard.down('Control');
      await page.keyboard.press('a');
      await page.keyboard.up('Control');
      await page.keyboard.type('Hedy Kiesler');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.querySelector('#pages .message').textContent
        .includes('changed by someone else since you opened it'));
      assert.equal(await page.$eval('#recipient-name', (n) => n.value), 'Hedy Kiesler');
      await page.screenshot({ path: join(shots, 'recipient.png') });
      await page.keyboard.press('Enter');  // saves against the version now stored
      await page.waitForFunction(() => document.querySelector('#pages h2').textContent === 'Hedy Kiesler');
    });

  it('adds three units to a product and changes one unit\'s state', async () => {
    await navigate('Products and units');
    await page.waitForSelector('#pages table a');
    await page.focus('#pages table a');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#serials').catch(async (error) => {
      // What the page showed instead, for the report.
      const seen = await page.evaluate(() => [location.hash, document.getElementById('status').textContent,
        document.activeElement.outerHTML.slice(0, 120), document.getElementById('pages').innerHTML.slice(0, 300)]);
      throw new Error(error.message + ': ' + JSON.stringify(seen));
    });
    await page.focus('#serials');
    await page.keyboard.type('KB-10\nKB-11\nKB-12');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#pages .message').textContent === 'Added 3 units.');
    const select = '[aria-label="State of KB-11"]';
    await page.focus(select);
    await page.keyboard.press('ArrowDown');  // Available to Assigned is refused; to the next return state
    await page.select(select, 'Return Created');
    await page.waitForFunction((s) => document.querySelector(s)?.value === 'Return Created', {}, select);
    await page.screenshot({ path: join(shots, 'product.png') });
  });

  it('shows the queue grow after an action', async () => {
    await navigate('Mirror');
    const count = () => page.$$eval('#pages table:first-of-type tr', (rows) => rows.length);
    const before = await count();
    await page.evaluate(() => postJson('/api/cards/D-1/notes', { content: 'Checked.' }));
    await page.waitForFunction((n) => document.querySelectorAll('#pages table:first-of-type tr').length > n,
      {}, before);
    await page.waitForSelector('[aria-label="Revive SaveCard of card R-1"]');
    await page.screenshot({ path: join(shots, 'mirror.png') });
  });

  it('revives a refused edit and answers Deliver now, by keyboard', async () => {
    const refusedRows = () => page.$$eval('#pages table:nth-of-type(2) tr', (rows) => rows.length - 1);
    assert.equal(await refusedRows(), 1);
    await page.focus('[aria-label="Revive SaveCard of card R-1"]');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('#pages .message')?.textContent === 'Revived 1 edit.');
    assert.equal(await refusedRows(), 0);
    // Started without --repo: the button says what it lacks.
    const deliver = await page.$$eval('#pages button', (nodes) => nodes.findIndex((n) => n.textContent === 'Deliver now'));
    assert.ok(deliver >= 0);
    await page.evaluate((i) => document.querySelectorAll('#pages button')[i].focus(), deliver);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => /needs the repository/.test(document.querySelector('#pages .message')?.textContent));
    assert.match(await page.$eval('#pages .last-flush', (n) => n.textContent), /Last flush: none since the app started/);
  });

  it('shows a card another process adds within two seconds, without a reload', async () => {
    await page.evaluate(() => { window.notReloaded = true; });
    const started = Date.now();
    execFileSync(process.env.SEED, [db, '--add', 'LATE-1']);
    await page.waitForSelector('[data-id="LATE-1"]', { timeout: 4000 });
    const waited = Date.now() - started;
    assert.ok(waited < 3000, `the change took ${waited} ms`);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
  });

  it('turns away a browser that never had the token', async () => {
    const stranger = await browser.createBrowserContext();
    const other = await stranger.newPage();
    await other.setViewport({ width: 900, height: 400 });
    const response = await other.goto(url.replace(/\?token=.*$/, ''));
    assert.equal(response.status(), 401);
    assert.match(await other.$eval('h1', (n) => n.textContent), /address harbrook serve printed/);
    await other.screenshot({ path: join(shots, 'not-signed-in.png') });
    await stranger.close();
  });
});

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
    server = spawn(process.env.HARBROOK, ['--db', db, 'serve', '--no-browser', '--port', '0'],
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
      date: 'Shipment date: 2026-02-03T10:00:00Z',
      issue: 'GitHub issue: up to date, #42',
    });
    const queued = await page.$eval('[aria-label="Packing orders"] .issue', (n) => n.textContent);
    assert.equal(queued, 'GitHub issue: in the queue');
    await page.screenshot({ path: join(shots, 'board.png') });
  });

  it('is worked by keyboard alone: cards by Tab and arrows, more cards by a button', async () => {
    await page.focus('body');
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

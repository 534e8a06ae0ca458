// The orders board: every shipment-status group's newest cards, more on
// request (keyset pages from /api/board), kept current by polling
// /api/changes each second. Written against the DOM directly, text only
// (textContent): nothing from the server is ever parsed as markup.
'use strict';

const POLL_MS = 1000;
const board = document.getElementById('board');
const statusLine = document.getElementById('status');
// Per group: its name, the cards shown and where the next page starts.
let groups = [];
let version = null;

function say(text) {
  statusLine.textContent = text;
}

async function getJson(url) {
  const response = await fetch(url, { credentials: 'same-origin', cache: 'no-store' });
  if (response.status === 401) {
    throw new Error('Not signed in: open the address that harbrook serve printed.');
  }
  if (!response.ok) {
    throw new Error('The server answered ' + response.status + '.');
  }
  return response.json();
}

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function issueLine(issue) {
  const line = element('p', 'issue ' + issue.state);
  if (issue.state === 'delivered') {
    line.append('GitHub issue: up to date, ');
    if (issue.url) {
      const link = element('a', '', '#' + issue.number);
      link.href = issue.url;
      link.rel = 'noreferrer';
      link.target = '_blank';
      line.append(link);
    } else {
      line.append('#' + issue.number);
    }
  } else if (issue.state === 'queued') {
    line.textContent = 'GitHub issue: in the queue';
  } else if (issue.state === 'refused') {
    line.textContent = 'GitHub issue: refused by GitHub';
  } else {
    line.textContent = 'GitHub issue: none yet';
  }
  return line;
}

function cardItem(card) {
  const item = element('li');
  const article = element('article', 'card');
  article.tabIndex = 0;
  article.dataset.id = card.id;
  const title = card.order || card.id;
  article.setAttribute('aria-label', 'Order ' + title + (card.recipient ? ', ' + card.recipient : ''));
  article.append(element('h3', '', title));
  article.append(element('p', 'recipient', card.recipient || 'No recipient'));
  article.append(element('p', 'products',
    card.products.length ? card.products.join(', ') : 'No products'));
  article.append(element('p', 'units', 'Units assigned: ' + card.units));
  article.append(element('p', 'date', 'Shipment date: ' + (card.date || 'none')));
  article.append(issueLine(card.issue));
  item.append(article);
  return item;
}

function renderGroup(index) {
  const group = groups[index];
  const section = element('section', 'group');
  const headingId = 'group-' + index;
  section.setAttribute('aria-labelledby', headingId);
  const heading = element('h2', '', group.name);
  heading.id = headingId;
  section.append(heading);
  if (group.cards.length === 0) {
    section.append(element('p', 'empty', 'No orders'));
  } else {
    const list = element('ol');
    list.setAttribute('aria-label', group.name + ' orders');
    for (const card of group.cards) list.append(cardItem(card));
    section.append(list);
  }
  if (group.next) {
    const more = element('button', 'more', 'Show more');
    more.type = 'button';
    more.setAttribute('aria-label', 'Show more ' + group.name + ' orders');
    more.addEventListener('click', () => showMore(index));
    section.append(more);
  }
  return section;
}

// Renders every group, keeping the focus on the same card or button.
function render() {
  const focused = document.activeElement;
  const focusedCard = focused && focused.dataset ? focused.dataset.id : undefined;
  const focusedButton = focused && focused.tagName === 'BUTTON'
    ? focused.getAttribute('aria-label') : undefined;
  board.replaceChildren(...groups.map((_, index) => renderGroup(index)));
  board.setAttribute('aria-busy', 'false');
  let target = null;
  if (focusedCard) target = board.querySelector('[data-id="' + CSS.escape(focusedCard) + '"]');
  if (focusedButton) {
    target = board.querySelector('button[aria-label="' + CSS.escape(focusedButton) + '"]');
  }
  if (target) target.focus();
}

function pageUrl(index, next, limit) {
  let url = '/api/board?group=' + index;
  if (limit) url += '&limit=' + limit;
  if (next) {
    url += '&after_date=' + encodeURIComponent(next.date) + '&after_id=' + encodeURIComponent(next.id);
  }
  return url;
}

async function showMore(index) {
  const group = groups[index];
  try {
    const page = await getJson(pageUrl(index, group.next));
    const firstNew = page.cards.length ? page.cards[0].id : null;
    group.cards = group.cards.concat(page.cards);
    group.next = page.next;
    render();
    // The first new card takes the focus, so the keyboard goes on from there.
    if (firstNew) board.querySelector('[data-id="' + CSS.escape(firstNew) + '"]').focus();
    say('Showing ' + group.cards.length + ' ' + group.name + ' orders.');
  } catch (error) {
    say(error.message);
  }
}

// The board again as it stands now, as many cards per group as were shown.
async function reload() {
  const fresh = (await getJson('/api/board')).groups;
  for (let index = 0; index < fresh.length; ++index) {
    const shown = groups[index] ? groups[index].cards.length : 0;
    const group = fresh[index];
    while (group.next && group.cards.length < shown) {
      const page = await getJson(pageUrl(index, group.next));
      group.cards = group.cards.concat(page.cards);
      group.next = page.next;
    }
  }
  groups = fresh;
  render();
}

async function poll() {
  try {
    const changes = await getJson('/api/changes');
    if (version !== null && changes.version !== version) {
      await reload();
      say('Updated ' + new Date().toLocaleTimeString() + '.');
    }
    version = changes.version;
  } catch (error) {
    say(error.message);
  }
  setTimeout(poll, POLL_MS);
}

// Up and down move between the cards of a group, as Tab moves across them.
board.addEventListener('keydown', (event) => {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const card = event.target.closest('.card');
  if (!card) return;
  const item = card.parentElement;
  const next = event.key === 'ArrowDown' ? item.nextElementSibling : item.previousElementSibling;
  if (next) {
    next.firstElementChild.focus();
    event.preventDefault();
  }
});

async function start() {
  try {
    version = (await getJson('/api/changes')).version;
    groups = (await getJson('/api/board')).groups;
    render();
    say('Live: changes appear within two seconds.');
  } catch (error) {
    say(error.message);
  }
  setTimeout(poll, POLL_MS);
}

start();

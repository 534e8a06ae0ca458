// The orders board: every shipment-status group's newest cards, more on
// request (keyset pages from /api/board), kept current by polling
// /api/changes each second; a search box answering as the user types
// (/api/search); an order's detail at #/cards/ID (detail.js). Written against the DOM
// directly, text only (textContent): nothing from the server is ever parsed
// as markup.
'use strict';

const POLL_MS = 1000;
// Typing pauses this long before a search is sent.
const SEARCH_DELAY_MS = 150;
const board = document.getElementById('board');
const searchBox = document.getElementById('search');
const results = document.getElementById('results');
const detail = document.getElementById('detail');
// Dates as the reader's own clock and language write them.
const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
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

// A stored ISO date as a <time> in local, readable form; the text as stored
// when it is not a date.
function dateNode(text) {
  const node = element('time');
  const when = new Date(text);
  if (Number.isNaN(when.getTime())) {
    node.textContent = text;
  } else {
    node.dateTime = text;
    node.textContent = dateFormat.format(when);
  }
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
  const date = element('p', 'date', 'Shipment date: ');
  date.append(card.date ? dateNode(card.date) : 'none');
  article.append(date);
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
      if (!detail.hidden || isPageRoute(location.hash)) await showRoute(false, true);
      say('Updated ' + new Date().toLocaleTimeString() + '.');
    }
    version = changes.version;
  } catch (error) {
    say(error.message);
  }
  setTimeout(poll, POLL_MS);
}

// Search: a request once typing pauses; an answer that arrives after a
// newer request was sent is dropped, so the list always matches the box.
let searchTimer = null;
let searchSent = 0;

async function search(text) {
  const sent = ++searchSent;
  if (text.trim() === '') {
    results.hidden = true;
    results.replaceChildren();
    return;
  }
  try {
    const found = await getJson('/api/search?q=' + encodeURIComponent(text));
    if (sent !== searchSent) return;
    const heading = element('h2', '', found.cards.length
      ? 'Search results for “' + text.trim() + '”' : 'Nothing matches “' + text.trim() + '”');
    const list = element('ol');
    list.setAttribute('aria-label', 'Search results');
    for (const card of found.cards) list.append(cardItem(card));
    results.replaceChildren(heading, list);
    results.hidden = false;
  } catch (error) {
    if (sent === searchSent) say(error.message);
  }
}

searchBox.addEventListener('input', () => {
  clearTimeout(searchTimer);
  searchTimer = setTimeout(() => search(searchBox.value), SEARCH_DELAY_MS);
});
document.getElementById('search-form').addEventListener('submit', (event) => {
  event.preventDefault();
  clearTimeout(searchTimer);
  search(searchBox.value);
});

// An order's detail, at #/cards/ID: the address names the screen, so Back
// and a shared link both work.
function field(list, name, value) {
  list.append(element('dt', '', name));
  const cell = element('dd');
  if (value instanceof Node) cell.append(value);
  else cell.textContent = value === null || value === undefined || value === '' ? '—' : value;
  list.append(cell);
}

function link(text, href) {
  const node = element('a', '', text);
  node.href = href;
  node.rel = 'noreferrer';
  node.target = '_blank';
  return node;
}

// Whether the focus is in a field inside `container`: a re-render would
// replace the field under the caret and drop the keys in flight.
function isTypingIn(container) {
  const active = document.activeElement;
  return container.contains(active) && /^(INPUT|TEXTAREA|SELECT)$/.test(active.tagName);
}

// `focus`: the detail's heading takes the focus (a new screen, not a refresh);
// `live`: a poll found the records moved.
async function showRoute(focus = true, live = false) {
  if (isPageRoute(location.hash)) {
    detail.hidden = true;
    board.hidden = true;
    results.hidden = true;
    try {
      await showPage(focus, live);
    } catch (error) {
      say(error.message);
    }
    return;
  }
  document.getElementById('pages').hidden = true;
  const match = /^#\/cards\/(.+)$/.exec(location.hash);
  if (!match) {
    detail.hidden = true;
    board.hidden = false;
    return;
  }
  try {
    const card = await getJson('/api/cards/' + encodeURIComponent(decodeURIComponent(match[1])));
    // A poll leaves the detail alone while someone types into one of its
    // fields (the next poll or their own action shows the change).
    if (live && isTypingIn(detail)) return;
    const heading = renderDetail(card);
    detail.hidden = false;
    board.hidden = true;
    results.hidden = true;
    if (focus) heading.focus();
  } catch (error) {
    say(error.message);
  }
}

function openCard(id) {
  location.hash = '#/cards/' + encodeURIComponent(id);
}

window.addEventListener('hashchange', () => showRoute());
// A card opens by click or by Enter, on the board as in the search results.
for (const area of [board, results]) {
  area.addEventListener('click', (event) => {
    const card = event.target.closest('.card');
    if (card && !event.target.closest('a')) openCard(card.dataset.id);
  });
  area.addEventListener('keydown', (event) => {
    const card = event.target.closest('.card');
    if (event.key === 'Enter' && card && event.target === card) openCard(card.dataset.id);
  });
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
    await showRoute();
  } catch (error) {
    say(error.message);
  }
  setTimeout(poll, POLL_MS);
}

start();

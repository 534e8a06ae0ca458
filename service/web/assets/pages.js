// The screens beside the orders: recipients (#/recipients, one at
// #/recipients/ID, editable by version), products and their units
// (#/products, #/products/ID) and the mirror's queue (#/mirror). Loaded
// before board.js, whose router calls showPage for these addresses and again
// when the records moved. Text only (textContent), as on the board.
'use strict';

const pages = document.getElementById('pages');
const UNIT_STATES = ['Available', 'Assigned', 'Return Created', 'Return Underway'];
// What the person typed, kept across the re-renders a poll makes: the
// search, the new recipient's name, an edit's fields and the serials.
const typed = { search: '', newName: '', edit: null, serials: '', message: '' };

function isPageRoute(hash) {
  return /^#\/(recipients|products|mirror)(\/|$)/.test(hash);
}

function heading(text) {
  const node = element('h2', '', text);
  node.tabIndex = -1;
  return node;
}

function hashLink(text, hash) {
  const node = element('a', '', text);
  node.href = hash;
  return node;
}

function table(caption, headers, rows) {
  const node = element('table');
  node.append(element('caption', '', caption));
  const head = element('tr');
  for (const text of headers) head.append(element('th', '', text));
  node.append(head);
  for (const cells of rows) {
    const row = element('tr');
    for (const cell of cells) {
      const td = element('td');
      if (cell instanceof Node) td.append(cell);
      else td.textContent = cell === null || cell === undefined || cell === '' ? '—' : cell;
      row.append(td);
    }
    node.append(row);
  }
  return node;
}

function textInput(value, onInput) {
  const input = element('input');
  input.type = 'text';
  input.value = value;
  input.addEventListener('input', () => onInput(input.value));
  return input;
}

function messageLine() {
  const line = element('p', 'message', typed.message);
  line.setAttribute('role', 'alert');
  return line;
}

async function recipientsPage() {
  const query = typed.search ? '?limit=200&q=' + encodeURIComponent(typed.search) : '?limit=200';
  const { recipients } = await getJson('/api/recipients' + query);
  const page = [heading('Recipients')];
  const search = element('input');
  search.type = 'search';
  search.value = typed.search;
  search.addEventListener('input', () => {
    typed.search = search.value;
    showPage(false).then(() => document.getElementById('recipient-search').focus());
  });
  page.push(labelled('Search recipients', search, 'recipient-search'));
  const list = element('ul', 'plain');
  for (const recipient of recipients) {
    const item = element('li');
    item.append(hashLink(recipient.name || recipient.id, '#/recipients/' + encodeURIComponent(recipient.id)));
    list.append(item);
  }
  page.push(list);
  const form = element('form', 'new-recipient');
  form.setAttribute('aria-label', 'New recipient');
  form.append(element('h3', '', 'New recipient'));
  form.append(labelled('Name', textInput(typed.newName, (v) => { typed.newName = v; }), 'new-recipient-name'));
  const add = element('button', '', 'Add recipient');
  add.type = 'submit';
  form.append(add, messageLine());
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const { ok, answer } = await postJson('/api/recipients', { name: typed.newName });
    typed.message = ok ? '' : answer.error;
    if (ok) {
      typed.newName = '';
      location.hash = '#/recipients/' + encodeURIComponent(answer.recipient.id);
    } else {
      await showPage(false);
    }
  });
  page.push(form);
  return page;
}

const RECIPIENT_FIELDS = [
  ['name', 'Name'],
  ['discord_username', 'Discord name'],
  ['discord_user_id', 'Discord id'],
  ['shopify_customer_id', 'Shopify customer'],
  ['purpose', 'Purpose'],
];

async function recipientPage(id) {
  const recipient = await getJson('/api/recipients/' + encodeURIComponent(id));
  if (!typed.edit || typed.edit.id !== recipient.id) {
    typed.edit = { id: recipient.id, version: recipient.version, current: null, fields: {} };
    for (const [key] of RECIPIENT_FIELDS) typed.edit.fields[key] = recipient[key] || '';
    typed.message = '';
  }
  const edit = typed.edit;
  const page = [heading(recipient.name || recipient.id)];
  const facts = element('dl', 'facts');
  field(facts, 'Purpose', recipient.purpose);
  field(facts, 'Vision Rx OD', recipient.vision_rx_od);
  field(facts, 'Vision Rx OS', recipient.vision_rx_os);
  field(facts, 'Products', recipient.products);
  page.push(facts);

  const form = element('form', 'edit-recipient');
  form.setAttribute('aria-label', 'Edit recipient');
  for (const [key, label] of RECIPIENT_FIELDS) {
    form.append(labelled(label, textInput(edit.fields[key], (v) => { edit.fields[key] = v; }), 'recipient-' + key));
  }
  const save = element('button', '', 'Save');
  save.type = 'submit';
  form.append(save, messageLine());
  if (edit.current) {
    const current = element('dl', 'facts current');
    current.setAttribute('aria-label', 'Current values');
    for (const [key, label] of RECIPIENT_FIELDS) field(current, label, edit.current[key]);
    form.append(current);
  }
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const body = { version: edit.version };
    for (const [key] of RECIPIENT_FIELDS) body[key] = edit.fields[key] === '' ? null : edit.fields[key];
    const { ok, status, answer } = await postJson('/api/recipients/' + encodeURIComponent(edit.id), body);
    if (ok) {
      typed.edit = null;
      typed.message = 'Saved.';
    } else {
      typed.message = answer.error;
      // A conflict: the stored values beside what was typed, and the next
      // save goes against the version now stored.
      if (status === 409 && answer.current) {
        edit.current = answer.current;
        edit.version = answer.current.version;
      }
    }
    await showPage(false);
  });
  page.push(form);

  page.push(table('Orders', ['Order', 'Status', 'Date'], recipient.cards.map((card) => [
    hashLink(card.order || card.id, '#/cards/' + encodeURIComponent(card.id)), card.status,
    card.date ? dateNode(card.date) : null])));
  page.push(table('Units', ['Serial', 'State', 'Order'], recipient.units.map((unit) => [
    unit.serial, unit.state, unit.order || unit.card])));
  const notes = element('section', 'notes');
  notes.setAttribute('aria-label', 'Notes');
  notes.append(element('h3', '', 'Notes'));
  const list = element('ol', 'plain');
  for (const note of recipient.notes) {
    const item = element('li');
    item.append(dateNode(note.date), ' ', element('span', 'order', note.order || note.card),
                element('p', '', note.content));
    list.append(item);
  }
  notes.append(list);
  page.push(notes);
  return page;
}

async function productsPage() {
  const { products } = await getJson('/api/products');
  return [heading('Products and units'), table('Products', ['Product', ...UNIT_STATES],
    products.map((product) => [
      hashLink(product.name, '#/products/' + encodeURIComponent(product.id)),
      ...UNIT_STATES.map((state) => String(product.states[state] || 0))]))];
}

async function productPage(id) {
  const product = await getJson('/api/products/' + encodeURIComponent(id));
  const page = [heading(product.name)];
  const rows = product.units.map((unit) => {
    const select = element('select');
    select.setAttribute('aria-label', 'State of ' + unit.serial);
    for (const state of UNIT_STATES) {
      const option = element('option', '', state);
      option.value = state;
      option.selected = state === unit.state;
      select.append(option);
    }
    select.addEventListener('change', async () => {
      const { ok, answer } = await postJson('/api/units/state',
        { serial: unit.serial, product: product.id, state: select.value });
      typed.message = ok ? unit.serial + ' is ' + select.value + '.' : answer.error;
      await showPage(false);
    });
    const holder = unit.card
      ? hashLink((unit.order || unit.card) + (unit.recipient ? ' · ' + unit.recipient : ''),
        '#/cards/' + encodeURIComponent(unit.card))
      : null;
    const issue = unit.issue_url ? link('#' + unit.issue, unit.issue_url) : unit.issue;
    return [unit.serial, select, holder, issue];
  });
  page.push(table('Units', ['Serial', 'State', 'Holder', 'Issue'], rows));
  const form = element('form', 'add-units');
  form.setAttribute('aria-label', 'Add units');
  const serials = element('textarea');
  serials.rows = 4;
  serials.value = typed.serials;
  serials.addEventListener('input', () => { typed.serials = serials.value; });
  form.append(labelled('Serials', serials, 'serials'));
  const add = element('button', '', 'Add units');
  add.type = 'submit';
  form.append(add, messageLine());
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const { ok, answer } = await postJson('/api/products/' + encodeURIComponent(product.id) + '/units',
      { serials: typed.serials });
    typed.message = ok ? 'Added ' + answer.units.length + ' units.' : answer.error;
    if (ok) typed.serials = '';
    await showPage(false);
  });
  page.push(form);
  return page;
}

// Revives the named edits (queue revive) and shows what happened.
async function revive(ids, what) {
  const { ok, answer } = await postJson('/api/queue/revive', { ids });
  typed.message = ok ? 'Revived ' + answer.revived + ' ' + what + '.' : answer.error;
  await showPage(false);
}

// The last flush pass, by this app or the run loop beside it.
function lastPass(delivery) {
  const line = element('p', 'last-flush', 'Last flush: ');
  const pass = delivery.last;
  if (delivery.running) {
    line.append('delivering…');
  } else if (!pass) {
    line.append('none since the app started');
  } else {
    line.append(dateNode(pass.finished_at), ' by ' + (pass.by === 'loop' ? 'the run loop' : 'this app') +
      ': ' + pass.delivered + ' delivered, ' + pass.failed + ' failed, ' + pass.dormant +
      ' now dormant, ' + pass.still_due + ' still due' + (pass.stopped ? '; stopped: ' + pass.stopped : ''));
  }
  return line;
}

// While a pass runs, the screen reads again each second: the pass writes
// through the app's connection, which the change counter sees only at its end.
let deliveryPoll = null;

async function mirrorPage() {
  const mirror = await getJson('/api/mirror');
  const queue = mirror.queue.map((edit) => [
    edit.entity_type + ' ' + edit.entity_id, edit.edit_type,
    edit.refused || edit.problem || (edit.retry_count > 0 ? edit.retry_count + ' failed tries' : 'not tried yet'),
    edit.dormant ? 'dormant' : edit.next_try ? dateNode(edit.next_try) : 'now']);
  const stuck = mirror.queue.filter((edit) => edit.dormant);
  const refused = stuck.map((edit) => {
    const what = edit.entity_type + ' ' + edit.entity_id;
    return [what, edit.edit_type, edit.refused || 'dormant after ' + edit.retry_count + ' tries',
      button('Revive', () => revive([edit.id], 'edit'), 'Revive ' + edit.edit_type + ' of ' + what)];
  });
  const page = [heading('Mirror'),
    table('Waiting for GitHub', ['Entity', 'Edit', 'Why', 'Next try'], queue),
    table('Refused and dormant edits', ['Entity', 'Edit', 'Reason', 'Action'], refused)];
  if (stuck.length > 1) {
    page.push(button('Revive all', () => revive(stuck.map((edit) => edit.id), 'edits'),
      'Revive all ' + stuck.length + ' refused and dormant edits'));
  }
  page.push(table('Shopify syncs', ['Shop', 'Last good sync'], mirror.shops.map((shop) => [
    shop.shop, shop.last_good_sync_at ? dateNode(shop.last_good_sync_at) : null])));
  const flush = element('p', '', 'Last request to GitHub: ');
  flush.append(mirror.last_request_at ? dateNode(mirror.last_request_at) : 'none in the last hour');
  page.push(flush, lastPass(mirror.delivery));
  const deliver = button('Deliver now', async () => {
    const { ok, answer } = await postJson('/api/mirror/deliver', {});
    typed.message = ok ? 'Delivering the edits due…' : answer.error;
    await showPage(false);
  });
  deliver.disabled = mirror.delivery.running;
  page.push(deliver, messageLine());
  clearTimeout(deliveryPoll);
  if (mirror.delivery.running) {
    deliveryPoll = setTimeout(() => {
      if (location.hash === '#/mirror') showPage(false, true);
    }, 1000);
  }
  return page;
}

// Numbers the renders: only the newest one may show its screen, so a poll's
// answer that arrives after the address changed does not bring back the
// screen it was read for.
let pageRender = 0;
// The address of the screen the message was shown on.
let messageScreen = null;

// Renders the screen the address names; `focus`: its heading takes the
// focus (a new screen, not a refresh); `live`: a poll found the records
// moved. A poll leaves a screen alone while someone types into one of its
// fields: a replaced field would lose the caret and the keys in flight.
async function showPage(focus = true, live = false) {
  const render = ++pageRender;
  // A message speaks of the screen it was written on.
  if (location.hash !== messageScreen) typed.message = '';
  messageScreen = location.hash;
  const [, screen, id] = /^#\/(\w+)(?:\/(.+))?$/.exec(location.hash);
  const key = decodeURIComponent(id || '');
  let nodes;
  if (screen === 'recipients') nodes = id ? await recipientPage(key) : await recipientsPage();
  else if (screen === 'products') nodes = id ? await productPage(key) : await productsPage();
  else nodes = await mirrorPage();
  if (render !== pageRender || (live && isTypingIn(pages))) return;
  const active = focusKey(document.activeElement);
  pages.replaceChildren(...nodes);
  pages.hidden = false;
  if (focus) nodes[0].focus();
  else if (active) {
    // Back where they were (a field with the caret after what they typed,
    // or the button they had tabbed to), so the next key goes where they meant.
    const field = findByFocusKey(active);
    if (!field) return;
    field.focus();
    if (typeof field.setSelectionRange === 'function' && typeof field.value === 'string') {
      field.setSelectionRange(field.value.length, field.value.length);
    }
  }
}

// What names the focused control across a re-render: its id, else its kind,
// label and text (the screens' buttons have no ids). Null outside the screen.
function focusKey(node) {
  if (!node || !pages.contains(node)) return null;
  if (node.id) return { id: node.id };
  return { tag: node.tagName, label: node.getAttribute('aria-label'), text: node.textContent };
}

function findByFocusKey(key) {
  if (key.id) return document.getElementById(key.id);
  return [...pages.querySelectorAll(key.tag)].find((node) =>
    node.getAttribute('aria-label') === key.label && node.textContent === key.text) || null;
}

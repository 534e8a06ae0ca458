// An order's detail and its actions: scan serials into it, unassign its
// units, write a note, link its recipient. Loaded before board.js, which
// calls renderDetail when the address is #/cards/ID and again when the
// records moved. What the person is doing survives that re-render: the
// scans listed, the note's draft, the picker's text and the focus.
'use strict';

// Per open card: the scans made (newest first), the serial being typed, the
// note's draft and the recipient picker's text. Emptied when another card opens.
const draft = { card: null, scans: [], serial: '', note: '', picker: '', found: [], message: '' };

let csrfToken = null;

async function postJson(url, body) {
  if (csrfToken === null) {
    csrfToken = (await getJson('/api/session')).csrf;
  }
  const response = await fetch(url, {
    method: 'POST',
    credentials: 'same-origin',
    cache: 'no-store',
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrfToken },
    body: JSON.stringify(body),
  });
  let answer = {};
  try {
    answer = await response.json();
  } catch (error) {
    answer = { error: 'The server answered ' + response.status + '.' };
  }
  return { ok: response.ok, status: response.status, answer };
}

function labelled(labelText, control, id) {
  control.id = id;
  const label = element('label', '', labelText);
  label.htmlFor = id;
  const wrap = element('div', 'control');
  wrap.append(label, control);
  return wrap;
}

function button(text, onClick, ariaLabel) {
  const node = element('button', '', text);
  node.type = 'button';
  if (ariaLabel) node.setAttribute('aria-label', ariaLabel);
  node.addEventListener('click', onClick);
  return node;
}

// After a write: the detail as it stands now (the poll would show it a
// second later; the person who wrote should not wait).
async function refreshDetail() {
  await showRoute(false);
}

function unitsSection(card) {
  const section = element('section', 'units');
  section.setAttribute('aria-label', 'Units');
  section.append(element('h3', '', 'Units'));
  if (card.units.length === 0) {
    section.append(element('p', 'empty', 'No units'));
  } else {
    const list = element('ul');
    list.setAttribute('aria-label', 'Units of this order');
    for (const unit of card.units) {
      const item = element('li', '', unit.serial + ' (' + unit.product + '): ' + unit.state + ' ');
      item.append(button('Unassign', async () => {
        const result = await postJson('/api/units/unassign',
          { serial: unit.serial, product: unit.product });
        draft.message = result.ok ? unit.serial + ' unassigned.' : result.answer.error;
        await refreshDetail();
        document.getElementById('serial').focus();
      }, 'Unassign ' + unit.serial));
      list.append(item);
    }
    section.append(list);
  }
  // A scanner types the serial and presses Enter: each Enter ends one scan,
  // and the field stays focused for the next.
  const form = element('form', 'scan');
  const serial = element('input');
  serial.autocomplete = 'off';
  serial.spellcheck = false;
  // A scanner goes on typing the next serial while the last one is sent: a
  // re-render must keep what it typed so far.
  serial.value = draft.serial;
  serial.addEventListener('input', () => { draft.serial = serial.value; });
  form.append(labelled('Serial', serial, 'serial'));
  const scans = element('ol', 'scans');
  scans.setAttribute('aria-label', 'Scans');
  scans.setAttribute('aria-live', 'polite');
  for (const scan of draft.scans) scans.append(element('li', scan.ok ? 'ok' : 'failed', scan.text));
  form.append(scans);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const text = serial.value.trim();
    serial.value = '';
    draft.serial = '';
    serial.focus();
    if (text === '') return;
    const result = await postJson('/api/cards/' + encodeURIComponent(card.id) + '/units',
      { serial: text });
    draft.scans.unshift({
      ok: result.ok,
      text: result.ok ? text + ': assigned' : text + ': ' + result.answer.error,
    });
    await refreshDetail();
    document.getElementById('serial').focus();
  });
  section.append(form);
  return section;
}

function noteSection(card) {
  const section = element('section', 'note');
  section.setAttribute('aria-label', 'Write a note');
  const text = element('textarea');
  text.rows = 3;
  text.value = draft.note;
  text.addEventListener('input', () => { draft.note = text.value; });
  const send = async () => {
    const result = await postJson('/api/cards/' + encodeURIComponent(card.id) + '/notes',
      { content: text.value });
    if (result.ok) {
      draft.note = '';
      draft.message = 'Note added.';
    } else {
      // The text stays, so nothing typed is lost.
      draft.message = 'The note was not added: ' + result.answer.error;
    }
    await refreshDetail();
    document.getElementById('note').focus();
  };
  text.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.ctrlKey) {
      event.preventDefault();
      send();
    }
  });
  section.append(labelled('Note', text, 'note'), button('Add note', send));
  return section;
}

function recipientSection(card) {
  const section = element('section', 'link');
  section.setAttribute('aria-label', 'Link a recipient');
  const picker = element('input');
  picker.type = 'search';
  picker.autocomplete = 'off';
  picker.value = draft.picker;
  const found = element('ul', 'picks');
  found.setAttribute('aria-label', 'Stored recipients');
  const link = async (recipientId, name) => {
    const result = await postJson('/api/cards/' + encodeURIComponent(card.id) + '/recipient',
      { recipient: recipientId, version: card.version });
    if (result.ok) {
      draft.picker = '';
      draft.found = [];
      draft.message = 'Linked to ' + name + '.';
    } else if (result.status === 409) {
      const now = result.answer.current;
      draft.message = 'Not linked: ' + result.answer.error + '. Now: recipient ' +
        ((now && now.recipient) || 'none') + '. Look, then link again.';
    } else {
      draft.message = 'Not linked: ' + result.answer.error;
    }
    await refreshDetail();
    document.getElementById('recipient-picker').focus();
  };
  const showFound = () => {
    found.replaceChildren(...draft.found.map((recipient) => {
      const item = element('li');
      const name = recipient.name || recipient.id;
      item.append(button('Link ' + name, () => link(recipient.id, name)));
      return item;
    }));
    if (draft.picker.trim() !== '') {
      const item = element('li');
      item.append(button('Create “' + draft.picker.trim() + '” and link', async () => {
        const made = await postJson('/api/recipients', { name: draft.picker.trim() });
        if (!made.ok) {
          draft.message = 'Not created: ' + made.answer.error;
          await refreshDetail();
          return;
        }
        await link(made.answer.recipient.id, made.answer.recipient.name);
      }));
      found.append(item);
    }
  };
  let sent = 0;
  picker.addEventListener('input', async () => {
    draft.picker = picker.value;
    const mine = ++sent;
    const text = picker.value.trim();
    const answer = text === '' ? { recipients: [] }
      : await getJson('/api/recipients?q=' + encodeURIComponent(text));
    if (mine !== sent) return;
    draft.found = answer.recipients;
    showFound();
  });
  showFound();
  section.append(labelled('Recipient', picker, 'recipient-picker'), found);
  return section;
}

function renderDetail(card) {
  if (draft.card !== card.id) {
    Object.assign(draft,
      { card: card.id, scans: [], serial: '', note: '', picker: '', found: [], message: '' });
  }
  const focusedId = document.activeElement ? document.activeElement.id : '';
  const close = element('a', 'back', 'Back to the board');
  close.href = '#/';
  const heading = element('h2', '', 'Order ' + (card.order || card.id));
  heading.tabIndex = -1;
  const fields = element('dl');
  field(fields, 'Recipient', card.recipient);
  field(fields, 'Email', card.email);
  field(fields, 'Shipment status', card.status);
  field(fields, 'Shipment date', card.date ? dateNode(card.date) : null);
  field(fields, 'Card', card.id);
  field(fields, 'Shopify', card.shopify_url ? link('Open in Shopify admin', card.shopify_url) : null);
  field(fields, 'GitHub issue', issueLine(card.issue));
  const message = element('p', 'message', draft.message);
  message.setAttribute('role', 'status');
  const products = element('ul');
  products.setAttribute('aria-label', 'Products');
  for (const name of card.products) products.append(element('li', '', name));
  const notes = element('ol', 'notes');
  notes.setAttribute('aria-label', 'Notes, newest first');
  for (const note of card.notes) {
    const item = element('li');
    const said = element('p', 'note-meta', (note.author || 'Unknown author') + ', ');
    said.append(dateNode(note.date));
    item.append(said, element('p', '', note.content));
    notes.append(item);
  }
  detail.replaceChildren(close, heading, message, fields, element('h3', '', 'Products'),
    card.products.length ? products : element('p', 'empty', 'No products'),
    unitsSection(card), recipientSection(card), element('h3', '', 'Notes'), noteSection(card),
    card.notes.length ? notes : element('p', 'empty', 'No notes'));
  // A re-render keeps the person where they were, the caret after what they
  // typed.
  const focused = focusedId && document.getElementById(focusedId);
  if (focused) {
    focused.focus();
    if (typeof focused.setSelectionRange === 'function' && typeof focused.value === 'string') {
      focused.setSelectionRange(focused.value.length, focused.value.length);
    }
  }
  return heading;
}

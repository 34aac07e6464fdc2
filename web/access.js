// What the page does for keyboards, screen readers and narrow windows beyond its markup and
// styles: texts of live regions set only when they change, the list's cells headed for the narrow
// window's cards, and the focus kept in the list when its rows are drawn again.

// A live region announces every text set into it, the same text again too.
export function setText(element, text) {
  if (element.textContent !== text) {
    element.textContent = text;
  }
}

// A change of language writes every live region's text anew: a screen reader would read them all
// out as news. draw() runs with the regions silenced (aria-live="off"), and they speak again once
// the browser has taken in their new texts: two frames, then a tenth of a second for Chromium to
// hand its accessibility tree over.
const quietMs = 100;

export function quietly(draw) {
  const regions = [...document.querySelectorAll('[role="status"], [role="alert"], [aria-live]')]
    .filter((region) => region.getAttribute('aria-live') !== 'off');
  const live = regions.map((region) => region.getAttribute('aria-live'));
  for (const region of regions) {
    region.setAttribute('aria-live', 'off');
  }
  try {
    draw();
  } finally {
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
      regions.forEach((region, i) => (live[i] === null ? region.removeAttribute('aria-live') : region.setAttribute('aria-live', live[i])));
    }, quietMs)));
  }
}

// On a narrow window each row of the table shows as a card (style.css), each cell headed by its
// column's name, which the cell carries in data-label. The rows come and go with the list and the
// names with the language.
export function headCells(table) {
  const head = () => {
    const names = [...table.tHead.rows[0].cells].map((th) => th.textContent);
    for (const row of table.tBodies[0].rows) {
      [...row.cells].forEach((cell, i) => {
        if (names[i] && cell.dataset.label !== names[i]) {
          cell.dataset.label = names[i];
        }
      });
    }
  };
  new MutationObserver(head).observe(table, { childList: true, characterData: true, subtree: true });
  head();
}

// A row that goes while it holds the focus (its save deleted, the list drawn again) hands the
// focus to the same control of the row that takes its place, else of the row before it, else to
// fallback: without this the focus falls to the page's body and a keyboard user starts over at
// the top. The list's delete question is a dialog, and the focus comes back from it.
export function keepFocusIn(table, fallback) {
  let held = null;
  document.addEventListener('focusin', (event) => {
    const row = table.contains(event.target) && event.target.closest('tr');
    if (row) {
      held = { row: row.sectionRowIndex, control: [...row.querySelectorAll('button')].indexOf(event.target) };
    } else if (!event.target.closest('dialog')) {
      held = null;
    }
  });
  new MutationObserver(() => {
    const now = document.activeElement;
    if (!held || (now && now !== document.body)) {
      return;
    }
    const rows = table.tBodies[0].rows;
    const row = rows[Math.min(held.row, rows.length - 1)];
    const controls = row ? [...row.querySelectorAll('button')] : [];
    (controls[held.control] || controls[0] || fallback).focus();
  }).observe(table.tBodies[0], { childList: true });
}

// Questions to the user: one modal dialog, its buttons given per question,
// with a text field when a name is asked for. Once answered, the focus goes
// back to the text (or to the field it came from), so what the user types
// next is not lost.
import { el } from './dom.js';
import { view } from './editor.js';

function show(title, text, buttons, input) {
  return new Promise((resolve) => {
    const before = document.activeElement;
    const listening = new AbortController();
    const { signal } = listening;
    // Closed here rather than by the form, so that the focus is set after
    // the browser gives it back to the element that had it before.
    const finish = (answer) => {
      listening.abort();
      if (el.ask.open) el.ask.close(answer);
      resolve({ answer, value: el.askInput.value });
      if (before instanceof HTMLInputElement && before.type === 'text' && before.isConnected) before.focus();
      else view.focus();
    };
    el.askTitle.textContent = title;
    el.askText.textContent = text;
    el.askButtons.replaceChildren();
    for (const [value, label] of buttons) {
      const button = document.createElement('button');
      button.type = 'button';
      button.value = value;
      button.textContent = label;
      button.dataset.answer = value;
      button.addEventListener('click', () => finish(value), { signal });
      el.askButtons.append(button);
    }
    el.askInputLabel.hidden = input === undefined;
    el.askInput.value = input ?? '';
    // Enter in the field answers with the first button; Escape with the last.
    el.askInput.addEventListener(
      'keydown',
      (event) => {
        if (event.key !== 'Enter') return;
        event.preventDefault();
        finish(buttons[0][0]);
      },
      { signal },
    );
    el.ask.addEventListener(
      'cancel',
      (event) => {
        event.preventDefault();
        finish(buttons[buttons.length - 1][0]);
      },
      { signal },
    );
    // Closed by the browser itself (Escape pressed again at once): the last
    // answer, as for Escape.
    el.ask.addEventListener('close', () => finish(buttons[buttons.length - 1][0]), { signal });
    el.ask.showModal();
    if (input === undefined) {
      el.askButtons.querySelector('button').focus();
    } else {
      el.askInput.focus();
      el.askInput.select();
    }
  });
}

// Asks the user; resolves to the value of the button pressed (the last
// button, "cancel", for Escape).
export async function ask(title, text, buttons) {
  return (await show(title, text, buttons, undefined)).answer;
}

// Asks for a file path, INITIAL filled in; resolves to the path, or null when
// the user cancels. Enter in the field answers with the first button.
export async function askPath(title, text, initial, saveLabel) {
  const { answer, value } = await show(title, text, [['save', saveLabel], ['cancel', 'Cancel']], initial);
  const path = value.trim();
  return answer === 'save' && path !== '' ? path : null;
}

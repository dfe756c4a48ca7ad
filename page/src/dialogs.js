// Questions to the user: one modal dialog, its buttons given per question.
import { el } from './dom.js';

// Asks the user; resolves to the value of the button pressed (the last
// button, "cancel", for Escape). The focus goes back where it was.
export function ask(title, text, buttons) {
  return new Promise((resolve) => {
    const before = document.activeElement;
    el.askTitle.textContent = title;
    el.askText.textContent = text;
    el.askButtons.replaceChildren();
    for (const [value, label] of buttons) {
      const button = document.createElement('button');
      button.value = value;
      button.textContent = label;
      button.dataset.answer = value;
      el.askButtons.append(button);
    }
    el.ask.returnValue = '';
    el.ask.addEventListener(
      'close',
      () => {
        resolve(el.ask.returnValue || buttons[buttons.length - 1][0]);
        if (before && before.focus) before.focus();
      },
      { once: true },
    );
    el.ask.showModal();
    el.askButtons.querySelector('button').focus();
  });
}

// The program's error codes in words, with what to do next. The code stays
// at the end, for a support request.
import { t } from './i18n.js';

// Result codes that come with error 5034 (negated errno values, and the
// program's own -161) that have words of their own.
const RESULTS = ['-2', '-5', '-7', '-13', '-17', '-20', '-21', '-22', '-28', '-30', '-36', '-40', '-84', '-161'];
const CODES = [5000, 5025, 5008, 3202, 5402, 5617, 5041, 5045, 5409];
const ACTIONS = ['open', 'save', 'list'];
// The reasons a failed save gives with details=1 that say more than its
// code, each with its words; "in use" and "changed" come with 5409, which
// has words of its own, and "other" says nothing new.
const REASONS = {
  'no space': 'result.-28',
  quota: 'code.5045',
  'read-only file system': 'result.-30',
  'i/o error': 'result.-5',
  'permission denied': 'code.5025',
  'no memory': 'code.5402',
  'file too large': 'reason.fileTooLarge',
  'name too long': 'result.-36',
  'not found': 'result.-2',
};
const STEPS = ['target', 'check', 'lock', 'create', 'write', 'flush', 'keep', 'rename', 'fix-up'];

// The words of a failed save's reason and step, or null when the reply
// gives none that the page knows.
function reasonWords(reply) {
  const { reason, step } = reply;
  if (typeof reason !== 'string' || !Object.prototype.hasOwnProperty.call(REASONS, reason)) return null;
  const text = t(REASONS[reason]);
  return typeof step === 'string' && STEPS.includes(step) ? t('failedAtStep', { text, step: t(`step.${step}`) }) : text;
}

// ACTION is open, save or list.
export function describeError(reply, action) {
  const code = reply.error_code;
  const msg = typeof reply.error_msg === 'string' ? reply.error_msg : null;
  const act = ACTIONS.includes(action) ? action : 'save';
  let text = act === 'save' && code !== 5409 ? reasonWords(reply) : null;
  if (text !== null) {
    if (code === 5034 && msg !== null) return t('errorResult', { text, result: msg });
    return t('error', { text, code });
  }
  switch (code) {
    case 5302:
      text = msg ? t('missingParam', { name: msg }) : t('badRequest');
      break;
    case 5052:
      text = msg === 'pid' ? t('noIdentity') : t('badPath');
      break;
    case 5034:
      text = msg !== null && RESULTS.includes(msg) ? t(`result.${msg}`) : t(`failed.${act}`);
      if (msg !== null) return t('errorResult', { text, result: msg });
      break;
    case 5409:
      text = msg === 'in use' ? t('inUse') : t('code.5409');
      break;
    default:
      if (CODES.includes(code)) {
        text = t(`code.${code}`);
      } else {
        text = t(`refused.${act}`);
        if (msg !== null) text = t('refusedWith', { text, detail: msg });
      }
  }
  return t('error', { text, code });
}

export function describeFailure(reply, action) {
  const act = ACTIONS.includes(action) ? action : 'save';
  if (reply.failure === 'http' && reply.httpStatus === 401) return t('signIn');
  if (reply.failure === 'http' && reply.httpStatus === 413) return t('tooLarge');
  if (reply.failure === 'http') return t('httpError', { status: reply.httpStatus, detail: reply.detail || '' });
  if (reply.failure === 'network') return t(`network.${act}`, { detail: reply.detail });
  return t('notEditorReply', { detail: reply.detail });
}

// Copying a text to the clipboard: the clipboard API where the page may use
// it, else the older copy command on a hidden text area. The answer says
// whether the text got there; what to tell the user is the caller's.
(function () {
  'use strict';

  function commandCopy(text) {
    var area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    // Through the style object: the pages' policy may refuse style attributes.
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    var ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    area.remove();
    return ok;
  }

  // A promise of true when the text was copied, false when neither way took it.
  function copy(text) {
    var value = String(text);
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      return navigator.clipboard.writeText(value).then(function () { return true; }, function () { return commandCopy(value); });
    }
    return Promise.resolve(commandCopy(value));
  }

  window.QvClipboard = { copy: copy };
})();

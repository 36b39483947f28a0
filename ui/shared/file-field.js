// File fields drawn by the app: the browser's own control shows its button
// and its "no file" line in the browser's language ("Choose File"), so each
// file input is laid, invisible, over a button and a line of our own. The
// input itself still takes the click and the chosen file.
(function () {
  'use strict';

  var NONE = 'Nenhum arquivo escolhido';

  function enhance(input) {
    if (input.__qvFile || input.hidden || (input.closest && input.closest('.os-file-button'))) return;
    input.__qvFile = true;
    var box = document.createElement('span');
    box.className = 'qv-file';
    var button = document.createElement('span');
    button.className = 'qv-file-button';
    button.textContent = input.multiple ? 'Escolher arquivos' : 'Escolher arquivo';
    var name = document.createElement('span');
    name.className = 'qv-file-name';
    name.textContent = NONE;
    input.parentNode.insertBefore(box, input);
    box.appendChild(button);
    box.appendChild(name);
    box.appendChild(input);
    function show() {
      var files = Array.prototype.map.call(input.files || [], function (f) { return f.name; });
      name.textContent = files.length ? files.join(', ') : NONE;
    }
    input.addEventListener('change', show);
    // A form reset or a script that clears the value leaves no stale name.
    input.addEventListener('input', show);
    if (input.form) input.form.addEventListener('reset', function () { setTimeout(show, 0); });
  }

  function scan(root) {
    if (!root || !root.querySelectorAll) return;
    if (root.matches && root.matches('input[type="file"]')) enhance(root);
    Array.prototype.forEach.call(root.querySelectorAll('input[type="file"]'), enhance);
  }

  function start() {
    scan(document);
    new MutationObserver(function (changes) {
      changes.forEach(function (c) { Array.prototype.forEach.call(c.addedNodes, scan); });
    }).observe(document.documentElement, { childList: true, subtree: true });
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();

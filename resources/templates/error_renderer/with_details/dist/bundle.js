/*
 * The detailed error page: renders the error description, which the page
 * carries as JSON text, into the page. Every text goes in as text; the
 * problem and solution HTML is parsed in an inert document first and only
 * an allow-list of elements and attributes is copied over.
 */
(function () {
  'use strict';

  var ALLOWED = {
    P: 1, PRE: 1, CODE: 1, UL: 1, OL: 1, LI: 1, STRONG: 1, EM: 1, H3: 1,
    DIV: 1, SPAN: 1, BR: 1, A: 1
  };
  // Elements whose contents are not text for the reader.
  var DROPPED = {
    SCRIPT: 1, STYLE: 1, TEMPLATE: 1, NOSCRIPT: 1, IFRAME: 1, OBJECT: 1,
    EMBED: 1, SVG: 1, MATH: 1, TITLE: 1, TEXTAREA: 1, SELECT: 1
  };

  function el(tag, text) {
    var node = document.createElement(tag);
    if (text !== undefined && text !== null) {
      node.textContent = String(text);
    }
    return node;
  }

  function safeHref(href) {
    if (href === null) {
      return null;
    }
    href = href.trim();
    return /^https?:\/\//i.test(href) ? href : null;
  }

  function copyAllowed(source, target) {
    for (var node = source.firstChild; node; node = node.nextSibling) {
      if (node.nodeType === 3) {
        target.appendChild(document.createTextNode(node.nodeValue));
      } else if (node.nodeType === 1) {
        var tag = node.tagName.toUpperCase();
        if (DROPPED[tag]) {
          continue;
        }
        if (!ALLOWED[tag]) {
          copyAllowed(node, target);
          continue;
        }
        var copy = document.createElement(tag.toLowerCase());
        var cls = node.getAttribute('class');
        if (cls !== null) {
          copy.setAttribute('class', cls);
        }
        if (tag === 'A') {
          var href = safeHref(node.getAttribute('href'));
          if (href !== null) {
            copy.setAttribute('href', href);
            copy.setAttribute('rel', 'noopener noreferrer');
          }
        }
        copyAllowed(node, copy);
        target.appendChild(copy);
      }
    }
  }

  // Parsing with DOMParser makes an inert document: no script runs, nothing
  // loads, no event handler fires.
  function sanitizedFragment(html) {
    var inert = new DOMParser().parseFromString(String(html || ''), 'text/html');
    var fragment = document.createDocumentFragment();
    copyAllowed(inert.body, fragment);
    return fragment;
  }

  function formatDuration(step) {
    if (typeof step.duration === 'number') {
      return step.duration.toFixed(3) + ' s';
    }
    return '';
  }

  // The steps in the system's own order (the JSON keeps them sorted by
  // name): the core's, the preloader's, the new process's; names not listed
  // go last.
  var STEP_ORDER = [
    'SPAWNING_KIT_PREPARATION', 'SPAWNING_KIT_FORK_SUBPROCESS',
    'SPAWNING_KIT_CONNECT_TO_PRELOADER', 'SPAWNING_KIT_SEND_COMMAND_TO_PRELOADER',
    'SPAWNING_KIT_READ_RESPONSE_FROM_PRELOADER',
    'SPAWNING_KIT_PARSE_RESPONSE_FROM_PRELOADER',
    'SPAWNING_KIT_PROCESS_RESPONSE_FROM_PRELOADER',
    'SPAWNING_KIT_HANDSHAKE_PERFORM', 'SPAWNING_KIT_FINISH',
    'PRELOADER_PREPARATION', 'PRELOADER_FORK_SUBPROCESS',
    'PRELOADER_SEND_RESPONSE', 'PRELOADER_FINISH',
    'SUBPROCESS_BEFORE_FIRST_EXEC', 'SUBPROCESS_SPAWN_ENV_SETUPPER_BEFORE_SHELL',
    'SUBPROCESS_OS_SHELL', 'SUBPROCESS_SPAWN_ENV_SETUPPER_AFTER_SHELL',
    'SUBPROCESS_EXEC_WRAPPER', 'SUBPROCESS_WRAPPER_PREPARATION',
    'SUBPROCESS_APP_LOAD_OR_EXEC', 'SUBPROCESS_PREPARE_AFTER_FORKING_FROM_PRELOADER',
    'SUBPROCESS_LISTEN', 'SUBPROCESS_FINISH'
  ];

  function stepRank(name) {
    var rank = STEP_ORDER.indexOf(name);
    return rank === -1 ? STEP_ORDER.length : rank;
  }

  function renderJourney(journey) {
    var tbody = document.querySelector('#journey tbody');
    var steps = (journey && journey.steps) || {};
    Object.keys(steps).sort(function (a, b) {
      return stepRank(a) - stepRank(b);
    }).forEach(function (name) {
      var step = steps[name] || {};
      var row = el('tr');
      row.appendChild(el('td', name));
      var state = el('td', step.state || '');
      state.className = 'state-' + String(step.state || '').replace(/[^A-Z_]/g, '');
      row.appendChild(state);
      row.appendChild(el('td', formatDuration(step)));
      tbody.appendChild(row);
    });
  }

  function renderConfig(config) {
    var list = el('dl');
    list.className = 'config';
    Object.keys(config || {}).forEach(function (key) {
      var value = config[key];
      list.appendChild(el('dt', key));
      list.appendChild(el('dd',
        typeof value === 'object' ? JSON.stringify(value, null, 2) : value));
    });
    return list;
  }

  function collapsible(title, content) {
    var box = el('details');
    box.appendChild(el('summary', title));
    box.appendChild(content);
    return box;
  }

  function textBlock(text) {
    return el('pre', text === undefined ? '' : text);
  }

  function renderProcess(title, details) {
    var body = el('div');
    if (details.pid !== undefined) {
      body.appendChild(el('p', 'PID: ' + details.pid));
    }
    var parts = [
      ['Environment variables', details.envvars],
      ['User and group', details.user_info],
      ['Resource limits', details.ulimits],
      ['Output (stdout and stderr)', details.stdout_and_err],
      ['Backtrace', details.backtrace]
    ];
    parts.forEach(function (part) {
      if (part[1] !== undefined) {
        body.appendChild(collapsible(part[0], textBlock(part[1])));
      }
    });
    var annotations = details.annotations || {};
    Object.keys(annotations).forEach(function (name) {
      body.appendChild(collapsible('Annotation: ' + name, textBlock(annotations[name])));
    });
    return collapsible(title, body);
  }

  function renderDiagnostics(spec) {
    var target = document.getElementById('diagnostics');
    var diagnostics = spec.diagnostics || {};
    var error = spec.error || {};
    if (error.aux_details) {
      target.appendChild(collapsible('Error details', textBlock(error.aux_details)));
    }
    target.appendChild(collapsible('Application configuration', renderConfig(spec.config)));
    if (diagnostics.system_wide) {
      target.appendChild(collapsible('System metrics',
        textBlock(diagnostics.system_wide.system_metrics)));
    }
    if (diagnostics.core_process) {
      target.appendChild(renderProcess('Core process', diagnostics.core_process));
    }
    if (diagnostics.preloader_process) {
      target.appendChild(renderProcess('Preloader process', diagnostics.preloader_process));
    }
    if (diagnostics.subprocess) {
      target.appendChild(renderProcess('Application process', diagnostics.subprocess));
    }
  }

  function render() {
    var spec = JSON.parse(document.getElementById('error-spec').textContent);
    var error = spec.error || {};
    document.getElementById('summary').textContent = error.summary || '';
    if (spec.next_attempt) {
      var nextAttempt = document.getElementById('next-attempt');
      nextAttempt.textContent = spec.next_attempt;
      nextAttempt.hidden = false;
    }
    document.getElementById('problem').appendChild(
      sanitizedFragment(error.problem_description_html));
    document.getElementById('solution').appendChild(
      sanitizedFragment(error.solution_description_html));
    renderJourney(spec.journey);
    renderDiagnostics(spec);
    var footer = document.getElementById('footer');
    footer.textContent = 'Error category: ' + (error.category || '') +
      (error.id ? ', error ID: ' + error.id : '') +
      '. ' + (spec.program_name || '');
  }

  render();
})();

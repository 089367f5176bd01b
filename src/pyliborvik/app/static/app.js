// The page of `pyliborvik serve`. Every name that comes from the data is put into
// the page as text (textContent, option text, plotly labels already escaped by the
// server), never as markup. The settings live in the address, so that a reload
// or a shared link reopens the same view.
(function () {
  "use strict";

  var LISTS = ["units", "conversation", "codes", "covariates", "group_values"];
  var VALUES = ["window", "counting", "direction", "time", "groups", "target", "rotation", "dims", "slices"];
  var POLL_MS = 250;

  var state = {
    tables: {}, table: null, order: {}, model: null, unit: null, unitView: null,
    projectModel: null, maxUpload: 0
  };
  LISTS.forEach(function (key) { state.order[key] = []; });
  var query = new URLSearchParams(location.search);
  // The view the address opened with, until its model is shown.
  var opening = {view: query.get("view"), unit: query.get("unit"), run: query.get("run"), model: query.get("model")};

  function $(id) { return document.getElementById(id); }

  function el(tag, text, className) {
    var node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  function say(id, text) { $(id).textContent = text || ""; }

  function api(path, options) {
    return fetch(path, Object.assign({credentials: "same-origin"}, options || {})).then(function (response) {
      var kind = response.headers.get("content-type") || "";
      var body = kind.indexOf("application/json") >= 0 ? response.json() : response.text();
      return body.then(function (data) {
        if (response.ok) return data;
        if (response.status === 413) throw new Error("the file is larger than the server's upload limit (" +
          sizeText(state.maxUpload) + "; pyliborvik serve --max-upload sets it)");
        throw new Error(typeof data === "object" && data && data.error ? data.error : String(data).trim());
      });
    });
  }

  function postJSON(path, payload) {
    return api(path, {method: "POST", headers: {"content-type": "application/json"}, body: JSON.stringify(payload)});
  }

  function sizeText(bytes) {
    var units = ["bytes", "KB", "MB", "GB", "TB"], k = 0;
    while (bytes >= 1024 && k < units.length - 1) { bytes /= 1024; k++; }
    return (k ? bytes.toFixed(1) : String(bytes)) + " " + units[k];
  }

  // ---------------------------------------------------------------- address

  function settings() {
    var out = {table: state.table ? state.table.id : ""};
    LISTS.forEach(function (key) { out[key] = state.order[key].slice(); });
    VALUES.forEach(function (key) { out[key] = $(key).value; });
    if ($("window-all").checked) out.window = "all";
    out.cumulative = $("cumulative").checked;
    return out;
  }

  function writeAddress() {
    var q = new URLSearchParams(), s = settings();
    if (s.table) q.set("table", s.table);
    LISTS.forEach(function (key) { s[key].forEach(function (v) { q.append(key, v); }); });
    VALUES.forEach(function (key) { if (s[key] !== "") q.set(key, s[key]); });
    if (s.cumulative) q.set("cumulative", "1");
    if ($("text-column").value) q.set("text", $("text-column").value);
    if (state.model) {
      if (state.model.fromFile) q.set("model", state.model.id); else q.set("run", "1");
      var chooser = document.querySelector("#plots .orvik-view");
      if (chooser && chooser.value) q.set("view", chooser.value);
      if (state.unit !== null) q.set("unit", String(state.unit));
    }
    history.replaceState(null, "", "?" + q.toString());
    query = q;
  }

  // ---------------------------------------------------------------- data

  function tableOption(table) {
    var option = el("option", table.name + " (" + table.n_lines.toLocaleString() + " lines)");
    option.value = table.id;
    return option;
  }

  function addTable(table) {
    state.tables[table.id] = table;
    [$("table-choice"), $("project-table")].forEach(function (select) {
      var placeholder = select.querySelector("option[value='']");
      if (placeholder) select.removeChild(placeholder);
      select.appendChild(tableOption(table));
    });
  }

  function uploadTable(file) {
    say("data-message", "");
    say("data-status", "reading " + file.name + " (" + sizeText(file.size) + ") ...");
    return api("/api/tables?name=" + encodeURIComponent(file.name),
               {method: "POST", headers: {"content-type": "text/csv"}, body: file})
      .then(function (table) {
        addTable(table);
        $("table-choice").value = table.id;
        selectTable(table.id);
        say("data-status", "");
      })
      .catch(function (error) { say("data-status", ""); say("data-message", error.message); })
      .finally(function () { $("table-file").value = ""; });
  }

  function renderPreview(table) {
    var box = $("preview");
    clear(box);
    var grid = el("table", null, "data"), head = el("tr");
    head.appendChild(el("th", "line"));
    table.columns.forEach(function (column) {
      var th = el("th", column.name, column.code ? "code" : "");
      th.appendChild(el("span", column.type + (column.code ? ", looks like a code" : ""), "type"));
      head.appendChild(th);
    });
    grid.appendChild(el("thead")).appendChild(head);
    var body = grid.appendChild(el("tbody"));
    table.rows.forEach(function (row) {
      var tr = body.appendChild(el("tr"));
      row.forEach(function (cell, k) { tr.appendChild(el("td", cell, k === 0 ? "num" : "")); });
    });
    box.appendChild(el("p", table.name + ": " + table.n_lines.toLocaleString() + " lines; the first " +
                    table.rows.length + " shown.", "status"));
    box.appendChild(grid);
  }

  function checkList(key, names) {
    var box = $(key);
    clear(box);
    state.order[key] = state.order[key].filter(function (name) { return names.indexOf(name) >= 0; });
    names.forEach(function (name) {
      var label = el("label"), box_ = el("input");
      box_.type = "checkbox";
      box_.value = name;
      box_.dataset.list = key;
      box_.checked = state.order[key].indexOf(name) >= 0;
      box_.addEventListener("change", function () {
        var order = state.order[key], at = order.indexOf(name);
        if (box_.checked && at < 0) order.push(name);
        if (!box_.checked && at >= 0) order.splice(at, 1);
        writeAddress();
      });
      label.appendChild(box_);
      label.appendChild(document.createTextNode(" " + name));
      box.appendChild(label);
    });
  }

  function columnChoice(select, names, chosen) {
    clear(select);
    var none = el("option", "(none)");
    none.value = "";
    select.appendChild(none);
    names.forEach(function (name) {
      var option = el("option", name);
      option.value = name;
      select.appendChild(option);
    });
    select.value = names.indexOf(chosen) >= 0 ? chosen : "";
  }

  function fromAddress(key, fallback) {
    return query.has(key) ? query.getAll(key) : fallback;
  }

  function selectTable(id) {
    var table = state.tables[id];
    if (!table) return Promise.resolve();
    state.table = table;
    renderPreview(table);
    var names = table.columns.map(function (c) { return c.name; });
    var numeric = table.columns.filter(function (c) { return c.type === "integer" || c.type === "number"; })
      .map(function (c) { return c.name; });
    var codes = table.columns.filter(function (c) { return c.code; }).map(function (c) { return c.name; });
    var text = table.columns.filter(function (c) { return c.type === "text"; }).map(function (c) { return c.name; });
    // The address's settings apply to its own table, or to a table opened in place of one
    // this session does not have (a shared link); another table starts from its own columns.
    var named = query.get("table");
    var given = named ? named === id || !state.tables[named] : query.has("codes");
    state.order.units = given ? fromAddress("units", []) : [];
    state.order.conversation = given ? fromAddress("conversation", []) : [];
    state.order.codes = given ? fromAddress("codes", codes) : codes.slice();
    state.order.covariates = given ? fromAddress("covariates", []) : [];
    checkList("units", names);
    checkList("conversation", names);
    checkList("codes", names);
    checkList("covariates", numeric);
    ["time", "groups", "slices"].forEach(function (key) { columnChoice($(key), names, query.get(key)); });
    columnChoice($("target"), numeric, query.get("target"));
    var guess = text.filter(function (n) { return /text|utterance/i.test(n); })[0] || text[0] || "";
    columnChoice($("text-column"), names, names.indexOf(query.get("text")) >= 0 ? query.get("text") : guess);
    ["window", "counting", "direction", "rotation", "dims"].forEach(function (key) {
      if (query.get(key)) $(key).value = query.get(key);
    });
    $("window-all").checked = query.get("window") === "all";
    $("window").disabled = $("window-all").checked;
    $("cumulative").checked = query.get("cumulative") === "1";
    state.order.group_values = given ? fromAddress("group_values", []) : [];
    return loadGroupValues().then(writeAddress);
  }

  function loadGroupValues() {
    var column = $("groups").value;
    if (!column || !state.table) { checkList("group_values", []); return Promise.resolve(); }
    return api("/api/tables/" + encodeURIComponent(state.table.id) + "/values?column=" + encodeURIComponent(column))
      .then(function (answer) { checkList("group_values", answer.values); })
      .catch(function (error) { checkList("group_values", []); say("model-message", error.message); });
  }

  // ---------------------------------------------------------------- jobs

  function poll(job, statusId, progressId) {
    return new Promise(function (resolve, reject) {
      function step(status) {
        var bar = progressId ? $(progressId) : null;
        if (bar) {
          bar.hidden = false;
          if (status.total > 0) { bar.max = status.total; bar.value = status.done; } else bar.removeAttribute("value");
        }
        var counts = status.total > 0 ? ": " + status.done.toLocaleString() + " of " + status.total.toLocaleString() +
          " lines" : "";
        say(statusId, status.stage + counts + " (" + status.seconds + " s)");
        if (status.state === "done") { if (bar) bar.hidden = true; say(statusId, ""); resolve(status.result); return; }
        if (status.state === "failed") { if (bar) bar.hidden = true; say(statusId, ""); reject(new Error(status.error)); return; }
        setTimeout(function () { api("/api/jobs/" + status.id).then(step, reject); }, POLL_MS);
      }
      step(job);
    });
  }

  // ---------------------------------------------------------------- model

  function run() {
    say("model-message", "");
    if (!state.table) { say("model-message", "data: open a table first"); return Promise.resolve(); }
    writeAddress();
    $("run").disabled = true;
    return postJSON("/api/fit", {settings: settings()})
      .then(function (answer) {
        return answer.model ? answer : poll(answer.job, "run-status", "run-progress");
      })
      .then(function (result) { return showModel(result.model, false); })
      .catch(function (error) { say("model-message", error.message); })
      .finally(function () { $("run").disabled = false; });
  }

  function showModel(id, fromFile) {
    return api("/api/models/" + encodeURIComponent(id)).then(function (view) {
      view.fromFile = fromFile;
      state.model = view;
      state.projectModel = view;
      state.unit = null;
      state.unitView = null;
      var wanted = opening.unit, chosenView = opening.view;
      opening = {view: null, unit: null, run: null, model: null};
      drawPlots(chosenView);
      renderTables(view);
      renderKeep(view);
      say("unit-name", "(none chosen)");
      clear($("lines"));
      say("lines-summary", view.lines ? "" : "This model was opened from a file: its lines are not at hand.");
      writeAddress();
      if (wanted !== null && wanted !== "" && Number(wanted) < view.units.length) return chooseUnit(Number(wanted));
    });
  }

  function drawPlots(viewIndex) {
    var model = state.model, box = $("plots");
    Array.prototype.forEach.call(box.querySelectorAll(".js-plotly-plot"), function (gd) { Plotly.purge(gd); });
    clear(box);
    var network = Object.assign({}, model.network);
    if (state.unitView) network.views = model.network.views.concat([state.unitView]);
    var root = el("div", null, "orvik-report");
    root.setAttribute("data-orvik-pending", "");
    var plots = root.appendChild(el("div", null, "orvik-plots"));
    var panel = plots.appendChild(el("div", null, "orvik-panel"));
    var controls = panel.appendChild(el("div", null, "orvik-controls"));
    var chooserLabel = controls.appendChild(el("label", "network "));
    chooserLabel.appendChild(el("select", null, "orvik-view"));
    var sliderLabel = controls.appendChild(el("label"));
    var slider = sliderLabel.appendChild(el("input", null, "orvik-threshold"));
    slider.type = "range"; slider.min = "0"; slider.max = "1"; slider.step = "0.01"; slider.value = "0";
    sliderLabel.appendChild(el("span", null, "orvik-threshold-text"));
    panel.appendChild(el("div", null, "orvik-plot orvik-network"));
    var pointsPanel = plots.appendChild(el("div", null, "orvik-panel"));
    pointsPanel.appendChild(el("div", "hover a point for its unit; click it for its network", "orvik-controls"));
    pointsPanel.appendChild(el("div", null, "orvik-plot orvik-points"));
    if (model.trajectories) {
      var paths = plots.appendChild(el("div", null, "orvik-panel"));
      paths.appendChild(el("div", "each group's mean point per slice", "orvik-controls"));
      paths.appendChild(el("div", null, "orvik-plot orvik-trajectories"));
    }
    var data = root.appendChild(el("script", JSON.stringify({points: model.points, network: network,
                                                             trajectories: model.trajectories}), "orvik-data"));
    data.type = "application/json";
    box.appendChild(root);
    var script = el("script");
    script.src = "/static/report.js";
    script.addEventListener("load", function () { afterDraw(root, viewIndex); });
    box.appendChild(script);
  }

  function afterDraw(root, viewIndex) {
    var chooser = root.querySelector(".orvik-view");
    if (viewIndex !== null && viewIndex !== undefined && chooser.options[Number(viewIndex)]) {
      chooser.value = String(viewIndex);
      chooser.dispatchEvent(new Event("change"));
    }
    chooser.addEventListener("change", writeAddress);
    var nEdges = state.model.network.edges.from.length;
    root.querySelector(".orvik-network").on("plotly_click", function (event) {
      var point = event.points[0];
      if (point && point.curveNumber < nEdges) showLines(point.curveNumber);
    });
    root.querySelector(".orvik-points").on("plotly_click", function (event) {
      var point = event.points[0], marks = point && point.data.text;
      var row = marks ? state.model.unit_marks.indexOf(marks[point.pointNumber]) : -1;
      if (row >= 0) chooseUnit(row);
    });
    root.setAttribute("data-drawn", "");
  }

  function chooseUnit(row) {
    var model = state.model;
    return api("/api/models/" + model.id + "/unit?row=" + row).then(function (answer) {
      state.unit = row;
      state.unitView = answer.view;
      say("unit-name", answer.unit);
      clear($("lines"));
      say("lines-summary", model.lines ? "Click a connection to see the lines behind it." : "");
      drawPlots(model.network.views.length);
      writeAddress();
    }).catch(function (error) { say("lines-summary", error.message); });
  }

  function showLines(edge) {
    var model = state.model;
    if (state.unit === null) { say("lines-summary", "Click a unit in the points plot first, then a connection."); return; }
    var a = model.codes[model.network.edges.from[edge]], b = model.codes[model.network.edges.to[edge]];
    var q = new URLSearchParams({row: String(state.unit), a: a, b: b, text: $("text-column").value});
    say("lines-summary", "finding the lines ...");
    api("/api/models/" + model.id + "/lines?" + q.toString()).then(function (found) {
      var link = model.directed ? " -> " : " & ";
      say("lines-summary", found.unit + ": " + found.connection.join(link) + " = " + found.weight_text +
          " (unnormalized), from " + found.n + " line" + (found.n === 1 ? "" : "s") +
          (found.rows.length < found.n ? " (the first " + found.rows.length + " shown)" : ""));
      var box = $("lines");
      clear(box);
      box.appendChild(textTable(found.header, found.rows, "lines-table"));
    }).catch(function (error) { say("lines-summary", error.message); });
  }

  function textTable(header, rows, id) {
    var grid = el("table", null, "data");
    if (id) grid.id = id;
    var head = grid.appendChild(el("thead")).appendChild(el("tr"));
    header.forEach(function (name) { head.appendChild(el("th", name)); });
    var body = grid.appendChild(el("tbody"));
    rows.forEach(function (row) {
      var tr = body.appendChild(el("tr"));
      row.forEach(function (cell) {
        if (typeof cell === "object" && cell !== null) {
          var td = tr.appendChild(el("td", cell.t, "v" in cell ? "num" : ""));
          if ("v" in cell) td.dataset.value = cell.v === null ? "NaN" : String(cell.v);
        } else tr.appendChild(el("td", cell));
      });
    });
    return grid;
  }

  function renderTables(view) {
    var box = $("tables"), notes = $("notes");
    clear(box);
    clear(notes);
    view.notes.forEach(function (note) { notes.appendChild(el("p", note, "status")); });
    view.tables.forEach(function (table) {
      var section = box.appendChild(el("div"));
      section.dataset.table = table.title;
      section.appendChild(el("h3", table.title));
      var scroll = section.appendChild(el("div", null, "scroll"));
      scroll.appendChild(textTable(table.header, table.rows));
    });
  }

  // ---------------------------------------------------------------- keep

  function renderKeep(view) {
    var box = $("downloads");
    clear(box);
    view.downloads.forEach(function (name) {
      var link = el("a", name);
      link.href = "/api/models/" + encodeURIComponent(view.id) + "/files/" + encodeURIComponent(name);
      link.download = name;
      box.appendChild(link);
    });
    say("command", view.command || "(this model was opened from " + view.name + "; no command line is known)");
  }

  function openModel(file) {
    say("project-message", "");
    say("project-status", "opening " + file.name + " ...");
    return api("/api/models?name=" + encodeURIComponent(file.name),
               {method: "POST", headers: {"content-type": "application/octet-stream"}, body: file})
      .then(function (answer) { return showModel(answer.model, true); })
      .catch(function (error) { say("project-message", error.message); })
      .finally(function () { say("project-status", ""); $("model-file").value = ""; });
  }

  function project() {
    say("project-message", "");
    var model = state.projectModel, table = $("project-table").value;
    if (!model) { say("project-message", "model: fit or open a model first"); return Promise.resolve(); }
    if (!table) { say("project-message", "data: open a table to project first"); return Promise.resolve(); }
    return postJSON("/api/models/" + encodeURIComponent(model.id) + "/project", {table: table})
      .then(function (answer) { return poll(answer.job, "project-status", null); })
      .then(function (result) {
        var plot = $("projection-plot");
        plot.hidden = false;
        Plotly.newPlot(plot, result.points.data, result.points.layout, {displaylogo: false, responsive: true});
        say("project-command", result.command);
        var box = $("projection-table");
        clear(box);
        var link = el("a", "points.csv (projected)");
        link.href = URL.createObjectURL(new Blob([result.csv], {type: "text/csv"}));
        link.download = "projected_points.csv";
        box.appendChild(link);
        box.appendChild(textTable(result.table.header, result.table.rows));
      })
      .catch(function (error) { say("project-message", error.message); });
  }

  // ---------------------------------------------------------------- start

  function start() {
    $("table-file").addEventListener("change", function () {
      if (this.files.length) uploadTable(this.files[0]);
    });
    $("table-choice").addEventListener("change", function () { selectTable(this.value); });
    $("groups").addEventListener("change", function () {
      state.order.group_values = [];
      loadGroupValues().then(writeAddress);
    });
    ["window", "counting", "direction", "time", "target", "rotation", "dims", "slices", "cumulative",
     "text-column"].forEach(function (id) { $(id).addEventListener("change", writeAddress); });
    $("window-all").addEventListener("change", function () { $("window").disabled = this.checked; writeAddress(); });
    $("run").addEventListener("click", run);
    $("model-file").addEventListener("change", function () { if (this.files.length) openModel(this.files[0]); });
    $("project-run").addEventListener("click", project);

    api("/api/state").then(function (answer) {
      state.maxUpload = answer.max_upload;
      answer.tables.forEach(addTable);
      var wanted = query.get("table");
      var known = answer.models.map(function (m) { return m.id; });
      if (wanted && !state.tables[wanted]) {
        say("data-message", "The table of this address is not open in this browser session; open the file " +
            "again and the settings of the address apply.");
      }
      var first = state.tables[wanted] ? wanted : answer.tables.length ? answer.tables[0].id : null;
      var ready = first ? ($("table-choice").value = first, selectTable(first)) : Promise.resolve();
      return ready.then(function () {
        if (opening.model && known.indexOf(opening.model) >= 0) return showModel(opening.model, true);
        if (opening.run === "1" && state.table && state.table.id === wanted) return run();
      });
    }).catch(function (error) { say("data-message", error.message); });
  }

  start();
})();

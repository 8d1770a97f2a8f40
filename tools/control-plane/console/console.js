// The control-plane console: agents with plots, the served pipelines, live
// taps beside the demo sink. Plain DOM, no framework; every text from the
// server goes in through textContent, never as markup.
//
// Updates come by polling. The control plane answers each request whole (it
// has no streaming responses), the agent uploads tapped records at most once a
// second anyway, and a fetch can carry the key in a header where an
// EventSource cannot.
"use strict";

(() => {
  const KEY_STORAGE = "velkor-control-plane-key";
  const KEPT_RECORDS = 300;
  const AGENTS_EVERY_MS = 5000;
  const PIPELINES_EVERY_MS = 3000;
  const FEED_EVERY_MS = 1000;

  const state = {
    agents: [],
    agentsFetchedAt: 0,
    serverOffsetMs: 0,
    selectedAgent: null,
    pipelines: null,
    activeTaps: [],
    tap: null, // pipeline shown in the tap column
    tapSeq: 0,
    tapPolling: false,
    sink: null,
    sinkSeq: 0,
    sinkNames: [],
    sinkChosenByUser: false,
    charts: {},
    chartKey: "",
  };

  const $ = (id) => document.getElementById(id);

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {})) {
      if (name === "class") node.className = value;
      else if (name === "text") node.textContent = value;
      else node.setAttribute(name, value);
    }
    for (const child of children) {
      if (child == null) continue;
      node.append(typeof child === "string" ? document.createTextNode(child) : child);
    }
    return node;
  }

  // --- requests ------------------------------------------------------------

  class NeedsKey extends Error {}

  async function api(path, method = "GET") {
    const headers = {};
    const key = sessionStorage.getItem(KEY_STORAGE);
    if (key) headers.Authorization = "Bearer " + key;
    const resp = await fetch(path, { method, headers, cache: "no-store" });
    if (resp.status === 401) {
      const text = await resp.text();
      let reason = "";
      try { reason = JSON.parse(text).error || ""; } catch (_) { reason = text; }
      showKeyForm(reason);
      throw new NeedsKey(reason);
    }
    const body = await resp.json();
    if (!resp.ok) throw new Error(body.error || "HTTP " + resp.status);
    return body;
  }

  function showKeyForm(reason) {
    $("key-form").hidden = false;
    $("key-reason").textContent = reason;
  }

  function setStatus(text, bad) {
    const s = $("status");
    s.textContent = text;
    s.style.color = bad ? "#ffb4ab" : "";
  }

  function report(err) {
    if (!(err instanceof NeedsKey)) setStatus("error: " + err.message, true);
  }

  // --- formatting ----------------------------------------------------------

  function bytes(n) {
    if (n == null || isNaN(n)) return "–";
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? String(Math.round(n)) : n.toFixed(1)) + " " + units[i];
  }

  function percent(n) {
    return n == null || isNaN(n) ? "–" : n.toFixed(1) + " %";
  }

  function ago(ms) {
    const s = Math.max(0, Math.round(ms / 1000));
    if (s < 120) return s + " s ago";
    if (s < 7200) return Math.round(s / 60) + " min ago";
    return Math.round(s / 3600) + " h ago";
  }

  function clock(ms) {
    return new Date(ms).toLocaleTimeString();
  }

  function pretty(text) {
    try { return JSON.stringify(JSON.parse(text), null, 2); } catch (_) { return text; }
  }

  // The demo sink name a sink configuration delivers to, when it is this control plane.
  function sinkNameOf(sink) {
    const url = sink && sink.config && sink.config.endpointUrl;
    if (typeof url !== "string") return null;
    try {
      const u = new URL(url);
      return u.pathname.startsWith("/sink/") ? decodeURIComponent(u.pathname.slice(6)) : null;
    } catch (_) { return null; }
  }

  // Each cell carries its column's title, which the narrow layout shows in
  // front of it when rows become stacked cards.
  function labelCells(table) {
    const titles = [...table.tHead.rows[0].cells].map((th) => th.textContent);
    for (const row of table.tBodies[0].rows) {
      [...row.cells].forEach((td, i) => {
        td.dataset.label = titles[i] || "";
        td.replaceChildren(el("div", { class: "cell" }, ...td.childNodes));
      });
    }
  }

  // --- agents --------------------------------------------------------------

  async function refreshAgents() {
    const data = await api("/console/api/agents");
    state.agents = data.agents;
    state.agentsFetchedAt = Date.now();
    state.serverOffsetMs = data.now_ms - state.agentsFetchedAt;
    if (!state.agents.some((a) => a.id === state.selectedAgent)) {
      state.selectedAgent = state.agents.length ? state.agents[0].id : null;
    }
    renderAgents();
    renderPlots();
  }

  function renderAgents() {
    const body = $("agents-table").tBodies[0];
    const rows = [];
    const now = Date.now() + state.serverOffsetMs;
    for (const a of state.agents) {
      const stale = a.stale || now - a.last_seen_ms > 2 * a.interval_ms + 5000;
      const age = el("td", { class: "age" }, el("span", { class: "ago", text: ago(now - a.last_seen_ms) }),
        el("span", { class: "badge " + (stale ? "stale" : "fresh"), text: stale ? "stale" : "live" }));
      const row = el("tr", { class: "agent" + (a.id === state.selectedAgent ? " selected" : ""),
        "data-agent": a.id },
        el("td", {}, el("code", { text: a.id })),
        el("td", { text: a.name || "–" }),
        el("td", { class: "version", text: a.version || "–" }),
        el("td", { text: a.deployment_type || "–" }),
        el("td", { text: a.hostname || "–" }),
        age,
        el("td", { class: "num", text: percent(a.cpu) }),
        el("td", { class: "num", text: percent(a.memory) }),
        el("td", { class: "num", text: bytes(a.wal_bytes) }));
      row.addEventListener("click", () => {
        state.selectedAgent = a.id;
        renderAgents();
        renderPlots();
      });
      rows.push(row);
    }
    body.replaceChildren(...rows);
    labelCells($("agents-table"));
    $("agents-empty").hidden = state.agents.length > 0;
  }

  const COLORS = ["#2457c5", "#d9822b", "#b3261e", "#1e7b34", "#7b3fb3", "#0f8a8a", "#8a6d0f"];

  function chartOptions(width, series, yFormat) {
    return {
      width, height: 200,
      scales: { x: { time: true } },
      legend: { live: false },
      cursor: { drag: { x: false, y: false } },
      series: [{}, ...series.map((label, i) => ({
        label, stroke: COLORS[i % COLORS.length], width: 2, points: { show: true, size: 5 },
        spanGaps: false, value: (_, v) => (v == null ? "–" : yFormat(v)),
      }))],
      axes: [{}, { size: 70, values: (_, ticks) => ticks.map(yFormat) }],
    };
  }

  function plotData(agent) {
    const h = agent.history;
    const pipelineId = $("plot-pipeline").value;
    const p = pipelineId && h.pipelines[pipelineId];
    const records = p ? [h.t, p.routed, p.filtered, p.failed] : [h.t, h.routed, h.filtered, h.failed];
    const bufferSeries = ["all pipelines (on disk)"];
    const buffer = [h.t, h.wal];
    for (const [id, cols] of Object.entries(h.pipelines)) {
      bufferSeries.push(id);
      buffer.push(cols.buffer);
    }
    return {
      records: { series: ["routed", "filtered", "failed"], data: records, fmt: (v) => String(Math.round(v)) },
      buffer: { series: bufferSeries, data: buffer, fmt: bytes },
      load: { series: ["CPU", "memory"], data: [h.t, h.cpu, h.memory], fmt: (v) => v.toFixed(0) + "%" },
    };
  }

  function renderPlots() {
    const agent = state.agents.find((a) => a.id === state.selectedAgent);
    $("plots").hidden = !agent || typeof uPlot === "undefined";
    if ($("plots").hidden) return;
    $("plot-agent").textContent = agent.name ? agent.name + " (" + agent.id + ")" : agent.id;

    const select = $("plot-pipeline");
    const wanted = ["", ...Object.keys(agent.history.pipelines)];
    const have = [...select.options].map((o) => o.value);
    if (wanted.join("\n") !== have.join("\n")) {
      const chosen = select.value;
      select.replaceChildren(...wanted.map((id) => el("option", { value: id, text: id || "all pipelines" })));
      select.value = wanted.includes(chosen) ? chosen : "";
    }

    const plots = plotData(agent);
    const key = agent.id + "\n" + select.value + "\n" + plots.buffer.series.join("\n");
    for (const [name, plot] of Object.entries(plots)) {
      const holder = $("plot-" + name);
      let chart = state.charts[name];
      if (!chart || state.chartKey !== key) {
        if (chart) chart.destroy();
        holder.replaceChildren();
        chart = new uPlot(chartOptions(holder.clientWidth || 320, plot.series, plot.fmt), plot.data, holder);
        state.charts[name] = chart;
      } else {
        chart.setData(plot.data);
      }
      holder.dataset.points = String(plot.data[0].length);
    }
    state.chartKey = key;
  }

  function resizePlots() {
    for (const name of Object.keys(state.charts)) {
      const holder = $("plot-" + name);
      if (holder.clientWidth) state.charts[name].setSize({ width: holder.clientWidth, height: 200 });
    }
  }

  // --- pipelines -----------------------------------------------------------

  async function refreshPipelines() {
    const view = await api("/console/api/pipelines");
    state.pipelines = view;
    const answer = view.answer || {};
    state.activeTaps = Array.isArray(answer.active_taps) ? answer.active_taps : [];
    renderPipelines(view);
    if (state.tap === null && state.activeTaps.length) showTap(state.activeTaps[0]);
    if (state.tap !== null && !state.tapPolling && state.activeTaps.includes(state.tap)) startTapPolling();
  }

  function configList(config) {
    if (!config || typeof config !== "object") return null;
    const entries = Object.entries(config);
    if (!entries.length) return null;
    const dl = el("dl", { class: "config" });
    for (const [k, v] of entries) {
      dl.append(el("dt", { text: k }), el("dd", { text: typeof v === "string" ? v : JSON.stringify(v) }));
    }
    return dl;
  }

  function sinkCell(sink) {
    if (!sink || !sink.type) return el("td", { class: "muted", text: "–" });
    return el("td", {}, el("strong", { text: sink.type }), configList(sink.config));
  }

  function renderPipelines(view) {
    $("pipelines-file").textContent = "File " + view.path +
      (view.loaded_at_ms ? ", version in use loaded at " + clock(view.loaded_at_ms) : "");
    const failed = view.error != null;
    $("pipelines-error").hidden = !failed;
    if (failed) {
      $("pipelines-error-text").textContent = view.error;
      $("pipelines-error-fallback").textContent = view.loaded_at_ms
        ? "Agents keep receiving the last good version, loaded at " + clock(view.loaded_at_ms) + " (shown below)."
        : "No good version has loaded yet: agents are answered 500.";
    }
    const answer = view.answer || {};
    const rows = [];
    for (const p of Array.isArray(answer.pipelines) ? answer.pipelines : []) {
      const id = typeof p.id === "string" ? p.id : "";
      const processors = Array.isArray(p.processors) && p.processors.length
        ? el("ol", { class: "processors" }, ...p.processors.map((proc) =>
          el("li", {}, el("strong", { text: proc.type || "?" }), " ",
            el("code", { text: JSON.stringify(proc.config || {}) }))))
        : el("span", { class: "muted", text: "none" });
      const tapping = state.activeTaps.includes(id);
      const button = el("button", { class: tapping ? "stop" : "start", "data-tap": id,
        text: tapping ? "Stop tap" : "Start tap" });
      button.addEventListener("click", () => toggleTap(id, !tapping, button));
      rows.push(el("tr", { "data-pipeline": id },
        el("td", {}, el("code", { text: id })),
        el("td", { class: "path" }, el("code", { text: p.ingest_path || "" })),
        el("td", { text: p.parser || "–" }),
        el("td", {}, processors),
        sinkCell(p.sink),
        sinkCell(p.secondary_sink),
        el("td", {}, button, tapping ? el("span", { class: "badge tapping", text: "tapping" }) : null)));
    }
    $("pipelines-table").tBodies[0].replaceChildren(...rows);
    labelCells($("pipelines-table"));
    $("pipelines-json").textContent = view.answer ? JSON.stringify(view.answer, null, 2) : "";
  }

  async function toggleTap(id, start, button) {
    button.disabled = true;
    try {
      const result = await api("/console/api/taps/" + encodeURIComponent(id) + (start ? "/start" : "/stop"), "POST");
      state.activeTaps = result.active_taps;
      if (start) {
        showTap(id);
        startTapPolling();
      } else if (state.tap === id) {
        state.tapPolling = false;
        $("tap-state").textContent = "Tap stopped at " + clock(Date.now()) + "; the records above are kept.";
      }
      await refreshPipelines();
    } catch (err) {
      report(err);
    } finally {
      button.disabled = false;
    }
  }

  // --- live tap and demo sink ----------------------------------------------

  function showTap(id) {
    if (state.tap !== id) {
      state.tap = id;
      state.tapSeq = 0;
      $("tap-list").replaceChildren();
    }
    $("tap-name").textContent = id;
    const p = ((state.pipelines && state.pipelines.answer && state.pipelines.answer.pipelines) || [])
      .find((x) => x.id === id);
    const sink = p && sinkNameOf(p.sink);
    if (sink && !state.sinkChosenByUser) chooseSink(sink);
  }

  function startTapPolling() {
    if (state.tapPolling) return;
    state.tapPolling = true;
    $("tap-state").textContent = "Tapping. Agents pick up a new tap at their next heartbeat; records arrive within a second after that.";
    const poll = async () => {
      if (!state.tapPolling) return;
      try {
        await pollTap();
      } catch (err) {
        report(err);
      }
      if (state.tapPolling) setTimeout(poll, FEED_EVERY_MS);
    };
    poll();
  }

  async function pollTap() {
    const id = state.tap;
    const data = await api("/console/api/taps/" + encodeURIComponent(id) + "?after=" + state.tapSeq);
    if (id !== state.tap || !state.tapPolling) return;
    prepend($("tap-list"), data.entries, (e) => JSON.stringify(e.record, null, 2));
    if (data.entries.length) state.tapSeq = data.entries[0].seq;
    if (!data.active) {
      state.tapPolling = false;
      $("tap-state").textContent = "The tap is not active.";
    }
  }

  // Entries come newest first; the list shows newest first and keeps KEPT_RECORDS.
  function prepend(list, entries, text) {
    const items = entries.map((e) => el("li", { "data-seq": String(e.seq) },
      el("span", { class: "when", text: clock(e.at_ms) + " · #" + e.seq }), el("pre", { text: text(e) })));
    list.prepend(...items);
    while (list.children.length > KEPT_RECORDS) list.lastElementChild.remove();
  }

  function chooseSink(name) {
    if (state.sink === name) return;
    state.sink = name;
    state.sinkSeq = 0;
    $("sink-list").replaceChildren();
    renderSinkSelect();
  }

  function renderSinkSelect() {
    const names = [...new Set([...state.sinkNames, ...(state.sink ? [state.sink] : [])])].sort();
    const select = $("sink-select");
    const have = [...select.options].map((o) => o.value);
    if (names.join("\n") !== have.join("\n")) {
      select.replaceChildren(...names.map((n) => el("option", { value: n, text: "/sink/" + n })));
    }
    if (state.sink) select.value = state.sink;
  }

  async function pollSink() {
    const names = await api("/console/api/sinks");
    state.sinkNames = Object.keys(names);
    if (!state.sink && state.sinkNames.length) chooseSink(state.sinkNames[0]);
    renderSinkSelect();
    if (!state.sink) return;
    const name = state.sink;
    const data = await api("/console/api/sinks/" + encodeURIComponent(name) + "?after=" + state.sinkSeq);
    if (name !== state.sink) return;
    prepend($("sink-list"), data.entries, (e) => pretty(e.body));
    if (data.entries.length) state.sinkSeq = data.entries[0].seq;
    const count = $("sink-list").children.length;
    $("sink-state").textContent = count
      ? count + " payload" + (count === 1 ? "" : "s") + " received, newest first (the demo sink keeps the last 100)."
      : "/sink/" + name + " has received nothing yet.";
  }

  // --- wiring --------------------------------------------------------------

  function every(ms, task) {
    const run = async () => {
      try {
        await task();
        setStatus("updated " + clock(Date.now()));
      } catch (err) {
        report(err);
      }
      setTimeout(run, ms);
    };
    run();
  }

  function start() {
    $("key-form").addEventListener("submit", (event) => {
      event.preventDefault();
      sessionStorage.setItem(KEY_STORAGE, $("key-input").value);
      $("key-input").value = "";
      $("key-form").hidden = true;
      refreshAgents().catch(report);
      refreshPipelines().catch(report);
    });
    $("plot-pipeline").addEventListener("change", renderPlots);
    $("sink-select").addEventListener("change", (event) => {
      state.sinkChosenByUser = true;
      chooseSink(event.target.value);
    });
    if (typeof ResizeObserver !== "undefined") new ResizeObserver(resizePlots).observe($("plots"));
    every(AGENTS_EVERY_MS, refreshAgents);
    every(PIPELINES_EVERY_MS, refreshPipelines);
    every(FEED_EVERY_MS, pollSink);
    setInterval(renderAges, 1000);
  }

  function renderAges() {
    if (!state.agents.length) return;
    const now = Date.now() + state.serverOffsetMs;
    for (const row of $("agents-table").tBodies[0].rows) {
      const a = state.agents.find((x) => x.id === row.dataset.agent);
      if (!a) continue;
      const cell = row.querySelector("td.age");
      const stale = now - a.last_seen_ms > 2 * a.interval_ms + 5000;
      cell.querySelector(".ago").textContent = ago(now - a.last_seen_ms);
      const badge = cell.querySelector(".badge");
      badge.className = "badge " + (stale ? "stale" : "fresh");
      badge.textContent = stale ? "stale" : "live";
    }
  }

  start();
})();

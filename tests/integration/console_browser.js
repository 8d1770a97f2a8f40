// Drives the control plane's console in headless Chromium (Debian's, through
// puppeteer-core; nothing is downloaded) the way a person would use it, against
// a running control plane and agent. Called by test_console.py with one JSON
// argument:
//   {console, agent, pipelinesFile, invalidPipelines, version, tapPipeline,
//    ingestPath, secrets, artifacts, chromium, keyedConsole, key}
// keyedConsole is a second control plane listening beyond loopback.
// It prints JSON lines on stdout: {"wait": NAME} when it needs the caller to
// confirm something on stdin (one line back), and at the end
// {"results": {check: {"ok": bool, "detail": text}}, "figures": {...}}.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");
const puppeteer = require(path.resolve(__dirname, "../peers/node_modules/puppeteer-core"));

const cfg = JSON.parse(process.argv[2]);
const results = {};
const figures = {};
const stdinLines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

async function confirm(name) {
  emit({ wait: name });
  const { value, done } = await stdinLines.next();
  if (done || value.trim() !== "ok") throw new Error("the caller did not confirm " + name + ": " + value);
}

function record(name, ok, detail) {
  results[name] = { ok: Boolean(ok), detail: String(detail || "") };
}

async function check(name, fn) {
  try {
    const detail = await fn();
    record(name, true, detail);
    return true;
  } catch (err) {
    record(name, false, err && err.stack ? err.stack : err);
    return false;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() >= deadline) throw new Error("timed out waiting for " + what + " (last: " + last + ")");
    await sleep(100);
  }
}

async function postLog(record) {
  const resp = await fetch(cfg.agent + cfg.ingestPath, {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(record),
  });
  const text = await resp.text();
  if (resp.status !== 200) throw new Error("agent answered " + resp.status + " " + text);
}

const texts = (page, selector) =>
  page.$$eval(selector, (nodes) => nodes.map((n) => n.textContent));

async function main() {
  fs.mkdirSync(cfg.artifacts, { recursive: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "velkor-chromium-"));
  const browser = await puppeteer.launch({
    executablePath: cfg.chromium,
    headless: true,
    userDataDir: profile,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  try {
    await run(browser);
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

async function run(browser) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  const origin = new URL(cfg.console).origin;
  const requests = [];
  const problems = [];
  page.on("request", (req) => requests.push({ url: req.url(), at: Date.now() }));
  page.on("pageerror", (err) => problems.push("page error: " + err.message));
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push("console error: " + msg.text());
  });
  const cdp = await page.createCDPSession();
  await cdp.send("Network.enable");
  const transferred = new Map();
  const urls = new Map();
  cdp.on("Network.requestWillBeSent", (e) => urls.set(e.requestId, e.request.url));
  cdp.on("Network.loadingFinished", (e) => transferred.set(e.requestId, e.encodedDataLength));

  await page.goto(cfg.console, { waitUntil: "load" });
  await page.waitForSelector("#pipelines-table tbody tr", { timeout: 10000 });
  // Bytes received (headers included) for the page and its files, and for
  // everything of the first load including the first answers of the API.
  let firstLoad = 0;
  figures.files = {};
  for (const [id, n] of transferred) {
    firstLoad += n;
    const where = new URL(urls.get(id)).pathname;
    if (!where.startsWith("/console/api/")) figures.files[where] = n;
  }
  figures.page_bytes_files = Object.values(figures.files).reduce((a, b) => a + b, 0);
  figures.page_bytes_first_load = firstLoad;

  await check("agent_appears_with_version", async () => {
    const version = await until("the agent's row", async () => {
      const v = await texts(page, "#agents-table tbody tr td.version");
      return v.length ? v[0] : null;
    }, 15000);
    if (version !== cfg.version) throw new Error("version shown: " + version);
    return "version " + version;
  });
  await page.screenshot({ path: path.join(cfg.artifacts, "agents.png"), fullPage: true });
  // Traffic for the second heartbeat to report, so the records plot has something to show.
  for (let i = 0; i < 3; i++) await postLog({ level: "info", msg: "warm-up " + i });

  await check("pipelines_view_masks_secrets", async () => {
    const text = await page.evaluate(() => document.body.innerText + document.getElementById("pipelines-json").textContent);
    for (const secret of cfg.secrets) {
      if (text.includes(secret)) throw new Error("secret shown: " + secret);
    }
    const row = await texts(page, `#pipelines-table tr[data-pipeline="${cfg.tapPipeline}"] td`);
    if (!row.join(" ").includes("field_mutator")) throw new Error("processors missing: " + row.join(" | "));
    return row.join(" | ");
  });

  const tapButton = `button[data-tap="${cfg.tapPipeline}"]`;
  const tapStarted = await check("tap_starts", async () => {
    await page.click(tapButton);
    await until("the stop button", async () =>
      (await page.$eval(tapButton, (b) => b.textContent)) === "Stop tap", 5000);
    return "button now reads Stop tap";
  });

  await check("plot_has_points_after_two_heartbeats", async () => {
    const points = await until("two points in the plots", async () => {
      const n = await page.$eval("#plot-load", (d) => Number(d.dataset.points || 0));
      return n >= 2 ? n : null;
    }, 40000);
    const drawn = await page.$$eval("#plots canvas", (cs) => cs.length);
    if (!drawn) throw new Error("no canvas drawn");
    return points + " points, " + drawn + " canvases";
  });
  await page.screenshot({ path: path.join(cfg.artifacts, "plots.png"), fullPage: true });

  const marker = "tap-" + Date.now();
  const tapped = tapStarted && await check("tap_shows_record_and_sink_shows_processed", async () => {
    await confirm("tap_applied");
    await postLog({ level: "info", msg: "hello from the browser test", user: "ann@example.com", marker });
    const tapText = await until("the record in the tap view", async () => {
      const t = await texts(page, "#tap-list li pre");
      return t.find((x) => x.includes(marker));
    }, 10000);
    const sinkText = await until("the processed record in the sink view", async () => {
      const t = await texts(page, "#sink-list li pre");
      return t.find((x) => x.includes(marker));
    }, 10000);
    const before = JSON.parse(tapText);
    const after = JSON.parse(sinkText).find((r) => r.marker === marker);
    if (before.user !== "ann@example.com" || before.msg === undefined || before.env !== undefined) {
      throw new Error("tapped record is not the one that entered: " + tapText);
    }
    if (!after || after.user === "ann@example.com" || after.message === undefined || after.env === undefined) {
      throw new Error("delivered record does not show the processors: " + sinkText);
    }
    return "tapped " + JSON.stringify(before) + " delivered " + JSON.stringify(after);
  });
  await page.screenshot({ path: path.join(cfg.artifacts, "live-tap.png"), fullPage: true });

  await check("stopping_tap_stops_stream", async () => {
    if (!tapped) throw new Error("the tap never streamed");
    await page.click(tapButton);
    await until("the start button", async () =>
      (await page.$eval(tapButton, (b) => b.textContent)) === "Start tap", 5000);
    const stoppedAt = Date.now();
    const shown = (await texts(page, "#tap-list li")).length;
    const second = marker + "-after-stop";
    // The agent still taps until its next heartbeat; the record reaches the
    // sink (and the control plane's tap endpoint) but no longer the view.
    await postLog({ level: "info", msg: "after the stop", marker: second });
    await until("the second record in the sink view", async () =>
      (await texts(page, "#sink-list li pre")).some((x) => x.includes(second)), 10000);
    await sleep(2500);  // past the agent's one-second tap flush and two poll periods
    const now = (await texts(page, "#tap-list li")).length;
    if (now !== shown) throw new Error("tap view grew from " + shown + " to " + now);
    const polls = requests.filter((r) => r.at > stoppedAt + 1200 && r.url.includes("/console/api/taps/"));
    if (polls.length) throw new Error("still polling the tap: " + polls.map((r) => r.url).join(", "));
    return "tap view kept " + shown + " records; no tap polls after the stop";
  });

  await check("invalid_pipelines_file_shows_error", async () => {
    fs.writeFileSync(cfg.pipelinesFile, cfg.invalidPipelines);
    const error = await until("the error box", async () => {
      const hidden = await page.$eval("#pipelines-error", (e) => e.hidden);
      return hidden ? null : page.$eval("#pipelines-error", (e) => e.innerText);
    }, 10000);
    if (!/invalid JSON/.test(error)) throw new Error("error text: " + error);
    const rows = await texts(page, "#pipelines-table tbody tr td:first-child");
    if (!rows.includes(cfg.tapPipeline)) throw new Error("last good version not shown: " + rows);
    return error.replace(/\s+/g, " ");
  });
  await page.screenshot({ path: path.join(cfg.artifacts, "pipelines-error.png"), fullPage: true });

  await check("narrow_width_layout", async () => {
    await page.setViewport({ width: 700, height: 1000 });
    await sleep(500);
    const m = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      const canvases = [...document.querySelectorAll("#plots canvas")].map((c) => c.getBoundingClientRect().right);
      return {
        scrollWidth: document.documentElement.scrollWidth,
        tap: box("tap-column"), sink: box("sink-column"),
        widestPlot: Math.max(0, ...canvases),
        tapButtons: [...document.querySelectorAll("button[data-tap]")].map((b) => b.getBoundingClientRect().right),
        headerBottom: document.querySelector("header").getBoundingClientRect().bottom,
      };
    });
    const problems = [];
    if (m.scrollWidth > 700) problems.push("page scrolls sideways: " + m.scrollWidth + " px");
    if (m.sink.top < m.tap.bottom) problems.push("tap and sink columns side by side");
    if (m.widestPlot > 700) problems.push("plot wider than the window: " + m.widestPlot);
    if (m.tap.width < 600) problems.push("tap column only " + m.tap.width + " px wide");
    if (!m.tapButtons.length || m.tapButtons.some((r) => r > 700)) {
      problems.push("tap buttons out of sight: right edges " + m.tapButtons.join(", "));
    }
    if (problems.length) throw new Error(problems.join("; "));
    return "scrollWidth " + m.scrollWidth + ", columns stacked, plots within " + Math.round(m.widestPlot) + " px";
  });
  await page.screenshot({ path: path.join(cfg.artifacts, "narrow-700px.png"), fullPage: true });

  if (cfg.keyedConsole) {
    await check("beyond_loopback_the_page_asks_for_the_key", async () => {
      const keyed = await browser.newPage();
      await keyed.goto(cfg.keyedConsole, { waitUntil: "load" });
      await keyed.waitForSelector("#key-form:not([hidden])", { timeout: 10000 });
      const before = (await texts(keyed, "#pipelines-table tbody tr")).length;
      if (before) throw new Error("pipelines shown without the key");
      await keyed.type("#key-input", cfg.key);
      await keyed.click("#key-form button");
      await keyed.waitForSelector(`#pipelines-table tr[data-pipeline="${cfg.tapPipeline}"]`, { timeout: 10000 });
      const formHidden = await keyed.$eval("#key-form", (f) => f.hidden);
      await keyed.close();
      if (!formHidden) throw new Error("the key form is still shown");
      return "nothing shown before the key; pipelines after it";
    });
  }

  await check("page_loads_only_its_own_files_without_errors", async () => {
    const foreign = requests.filter((r) => !r.url.startsWith(origin + "/") && !r.url.startsWith("data:"));
    if (foreign.length) throw new Error("requests elsewhere: " + foreign.map((r) => r.url).join(", "));
    if (problems.length) throw new Error(problems.join("; "));
    return requests.length + " requests, all to " + origin;
  });
}

main()
  .then(() => emit({ results, figures }))
  .catch((err) => {
    record("browser_run", false, err && err.stack ? err.stack : err);
    emit({ results, figures });
  })
  .finally(() => process.exit(0));

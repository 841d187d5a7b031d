// The live page in a real browser, on real runs of Kestrinp: the page shows
// the run as it goes, refuses an Exit without the run's token, stops the run
// in order with it, and changes no output file of the run.
//
// Run by CTest (window_browser) with KESTRIN_BIN_DIR and KESTRIN_SOURCE_DIR
// set; needs Debian's chromium and the npm packages of scripts/setup-web.sh.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const BIN_DIR = process.env.KESTRIN_BIN_DIR;
const SOURCE_DIR = process.env.KESTRIN_SOURCE_DIR;
const CHROMIUM = process.env.KESTRIN_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

assert.ok(BIN_DIR && SOURCE_DIR, "KESTRIN_BIN_DIR and KESTRIN_SOURCE_DIR must be set");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, check, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Sets key in section of an ini text, adding the section or the key when
// missing.
function setIniKey(text, section, key, value) {
  const lines = text.replace(/\r\n/g, "\n").split("\n");
  let start = lines.findIndex((l) => l.trim().toLowerCase() === `[${section.toLowerCase()}]`);
  if (start < 0) {
    if (lines.at(-1) === "") lines.pop();
    lines.push("", `[${section}]`, `${key}=${value}`, "");
    return lines.join("\n");
  }
  let i = start + 1;
  for (; i < lines.length && !lines[i].trim().startsWith("["); ++i) {
    if (lines[i].split("=")[0].trim().toLowerCase() === key.toLowerCase()) {
      lines[i] = `${key}=${value}`;
      return lines.join("\n");
    }
  }
  while (i > start + 1 && lines[i - 1].trim() === "") --i;
  lines.splice(i, 0, `${key}=${value}`);
  return lines.join("\n");
}

function iniKey(dir, section, key) {
  const lines = fs.readFileSync(path.join(dir, "Kestrin.ini"), "latin1").replace(/\r\n/g, "\n").split("\n");
  let inSection = false;
  for (const line of lines) {
    const t = line.trim();
    if (t.startsWith("[")) inSection = t.toLowerCase() === `[${section.toLowerCase()}]`;
    else if (inSection && t.split("=")[0].trim().toLowerCase() === key.toLowerCase()) {
      return t.slice(t.indexOf("=") + 1).trim();
    }
  }
  return undefined;
}

// A copy of the reference example in a fresh directory with the built
// Kestrinp beside it; port 0 leaves the page off.
function makeRunDir(parent, name, { genNo, port }) {
  const dir = path.join(parent, name);
  fs.cpSync(path.join(SOURCE_DIR, "examples", "reference"), dir, { recursive: true });
  fs.symlinkSync(path.join(BIN_DIR, "Kestrinp"), path.join(dir, "Kestrinp"));
  const iniPath = path.join(dir, "Kestrin.ini");
  let ini = fs.readFileSync(iniPath, "latin1");
  ini = setIniKey(ini, "Traders", "Gen_No", String(genNo));
  // The page is the market's window: the school stays off here.
  ini = setIniKey(ini, "Traders", "LibraryProb", "0");
  ini = setIniKey(ini, "Window", "Port", String(port));
  fs.writeFileSync(iniPath, ini, "latin1");
  return dir;
}

// Starts Kestrinp in dir; exited resolves to its exit code.
function startRun(dir) {
  const child = spawn(path.join(dir, "Kestrinp"), [], { cwd: dir, stdio: ["ignore", "pipe", "pipe"] });
  const run = { child, stdout: "", stderr: "", code: undefined };
  child.stdout.on("data", (d) => { run.stdout += d; });
  child.stderr.on("data", (d) => { run.stderr += d; });
  run.exited = new Promise((resolve) => child.on("exit", (code, signal) => {
    run.code = code ?? signal;
    resolve(run.code);
  }));
  return run;
}

async function stopIfRunning(run) {
  if (run && run.code === undefined) {
    run.child.kill("SIGKILL");
    await run.exited;
  }
}

async function withRunTimeout(run, ms) {
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve("timeout"), ms); });
  const code = await Promise.race([run.exited, timeout]);
  clearTimeout(timer);
  assert.notEqual(code, "timeout", `Kestrinp did not end in ${ms} ms; its output ends with:\n${run.stdout.slice(-500)}`);
  return code;
}

async function launchBrowser(parent) {
  const profile = fs.mkdtempSync(path.join(parent, "profile-"));
  return chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
  });
}

// Every file under dir, as paths relative to it.
function listFiles(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    if (e.isDirectory()) return listFiles(full, base);
    return [path.relative(base, full)];
  }).sort();
}

const memoLastNumber = (page) => page.evaluate(() => {
  const lines = document.getElementById("edtMsg").textContent.split("\n");
  return parseInt(lines.at(-1), 10) || 0;
});
const chartPoints = (page) => page.evaluate(() => Number(document.getElementById("Chart1").dataset.points || 0));
const chartLastGeneration = (page) =>
  page.evaluate(() => Number(document.getElementById("Chart1").dataset.lastGeneration || 0));

test("the page shows the run, refuses an Exit without the token and stops the run in order", { timeout: 300000 }, async () => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-page-"));
  let run;
  let browser;
  try {
    const port = await freePort();
    const dir = makeRunDir(parent, "run", { genNo: 14000, port });
    run = startRun(dir);
    const tokenFile = path.join(dir, "Kestrin.token");
    await until("the token file", () => fs.existsSync(tokenFile) && fs.readFileSync(tokenFile, "utf8").endsWith("\n"));
    const token = fs.readFileSync(tokenFile, "utf8").trim();
    assert.match(token, /^[0-9a-f]{32}$/);
    assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
    // The console is not a terminal here: the address is shown without the token.
    await until("the address on the console", () => run.stdout.includes("Live page: "));
    assert.ok(run.stdout.includes(`Live page: http://127.0.0.1:${port}/`), run.stdout.slice(0, 300));
    assert.ok(!run.stdout.includes(token));

    browser = await launchBrowser(parent);
    const viewer = await browser.newPage();
    const pageErrors = [];
    viewer.on("pageerror", (e) => pageErrors.push(String(e)));
    // Script errors and refusals by the page's security policy; failed
    // requests are expected here (the refused Exit, the run's end).
    viewer.on("console", (m) => {
      if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) pageErrors.push(m.text());
    });
    await viewer.goto(`http://127.0.0.1:${port}/`);
    assert.equal(await viewer.title(), "Kestrin");

    // The chart gains points (it keeps the last 500, so its newest
    // generation is what moves) and the messages arrive.
    await until("the first points", async () => (await chartPoints(viewer)) > 0);
    const newest = await chartLastGeneration(viewer);
    const message = await memoLastNumber(viewer);
    await until("newer points", async () => (await chartLastGeneration(viewer)) > newest);
    await until("more messages", async () => (await memoLastNumber(viewer)) > message);
    assert.equal(await viewer.locator("#Chart1 .u-title").textContent(), "Equilibrium Price in Each Generation");
    const axisTitles = await viewer.evaluate(() => window.kestrinChart.axes.map((axis) => axis.label));
    assert.deepEqual(axisTitles, ["Generation", "Equilibrium Price"]);
    assert.equal(await viewer.locator("#Chart1 canvas").count(), 1);
    const memo = await viewer.locator("#edtMsg").textContent();
    assert.match(memo, /^\d+: P\(t\+1\) = {2}\d/m);
    assert.match(memo, /^\d+: Processing Generation {5}\d+$/m);
    await until("the status text", async () =>
      /^Free Disk Space : [0-9.E+-]+MB$/.test(await viewer.locator("#StatusBar1").textContent()));
    await until("the progress", async () => (await viewer.locator("#genNo").textContent()) === "14000");
    assert.match(await viewer.locator("#generation").textContent(), /^\d+$/);
    assert.match(await viewer.locator("#statistics").textContent(), /Twealth1\s*0\.\d+/);

    // Exit without the token: refused, and the run goes on.
    await viewer.click("#btnExit");
    await until("the refusal", async () => /refused/.test(await viewer.locator("#exitNote").textContent()));
    const wrong = await viewer.evaluate(async () =>
      (await fetch("/api/exit", { method: "POST", headers: { "X-Kestrin-Token": "0".repeat(32) } })).status);
    assert.equal(wrong, 403);
    const afterRefusal = await memoLastNumber(viewer);
    await until("messages after the refusal", async () => (await memoLastNumber(viewer)) > afterRefusal + 4);
    assert.equal(run.code, undefined, "the run must go on");
    assert.equal(iniKey(dir, "Common", "Exit"), "0");
    assert.equal(iniKey(dir, "Common", "Running"), "1");

    // Exit from the address that carries the token: an orderly stop.
    const owner = await browser.newPage();
    await owner.goto(`http://127.0.0.1:${port}/?token=${token}`);
    await until("the owner's page", async () => (await chartPoints(owner)) > 0);
    await owner.click("#btnExit");
    await until("the acceptance", async () => /Exit requested/.test(await owner.locator("#exitNote").textContent()));
    assert.equal(await withRunTimeout(run, 60000), 0, run.stderr);

    assert.equal(iniKey(dir, "Common", "Exit"), "1");
    assert.equal(iniKey(dir, "Common", "No_Memory"), "1");
    assert.equal(iniKey(dir, "Common", "Running"), "0");
    const stopNo = Number(iniKey(dir, "Common", "Stop_No"));
    assert.ok(stopNo > 1 && stopNo < 14000, `Stop_No ${stopNo}`);
    const backup = path.join(dir, "Market", "Backup1.txt");
    assert.ok(fs.existsSync(backup) && fs.statSync(backup).size > 0, "the checkpoint Backup1.txt");
    assert.ok(!fs.existsSync(tokenFile), "the token file goes with the run");

    // The page tells that the run has gone.
    await until("the page to notice the end", async () =>
      (await viewer.locator("#StatusBar1").getAttribute("class"))?.includes("lost"));
    assert.deepEqual(pageErrors, []);
  } finally {
    await browser?.close();
    await stopIfRunning(run);
    fs.rmSync(parent, { recursive: true, force: true });
  }
});

test("a run with its page open writes the same files as one without", { timeout: 300000 }, async () => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-page-"));
  // Long enough for the page to be read many times even at several hundred
  // generations per second.
  const genNo = 3000;
  let plain;
  let watched;
  let browser;
  try {
    const off = makeRunDir(parent, "off", { genNo, port: 0 });
    plain = startRun(off);
    assert.equal(await withRunTimeout(plain, 240000), 0, plain.stderr);
    assert.ok(!plain.stdout.includes("Live page"));

    // The page is open and read as often as a busy reader would while the
    // run goes on.
    browser = await launchBrowser(parent);
    const port = await freePort();
    const on = makeRunDir(parent, "on", { genNo, port });
    watched = startRun(on);
    await until("the page", () => runStarted(on) || watched.code !== undefined);
    assert.equal(watched.code, undefined, `Kestrinp ended early:\n${watched.stdout.slice(0, 500)}\n${watched.stderr}`);
    const token = fs.readFileSync(path.join(on, "Kestrin.token"), "utf8").trim();
    const viewer = await browser.newPage();
    // The reads below start at once; the page opens beside them.
    const opened = viewer.goto(`http://127.0.0.1:${port}/?token=${token}`).catch(() => {});
    let reads = 0;
    while (watched.code === undefined) {
      try {
        const state = await (await fetch(`http://127.0.0.1:${port}/api/state`)).json();
        if (state.chart.generation.length > 0) ++reads;
      } catch {
        // The run has just ended.
      }
      await sleep(20);
    }
    await opened;
    assert.equal(await watched.exited, 0, watched.stderr);
    assert.ok(reads > 0, "the page was read during the run");

    const filesOff = listFiles(off);
    const filesOn = listFiles(on);
    assert.deepEqual(filesOn, filesOff);
    assert.ok(filesOff.includes(path.join("Market", "Data1.txt")));
    for (const file of filesOff) {
      // The manifest records where and when each run ran, the run locks
      // name the processes that held them, and the exact states carry the
      // run's identity, which every fresh start draws anew; the settings
      // file is compared below.
      if (file === "Kestrin.ini" || file === "Manifest.json" || file.endsWith(".lock") ||
          file.endsWith(".exact") || file.endsWith(".exact.spare")) {
        continue;
      }
      assert.ok(fs.readFileSync(path.join(off, file)).equals(fs.readFileSync(path.join(on, file))), `${file} differs`);
    }
    // The settings file differs only in the page's own key and the run's
    // identity.
    const withoutPort = (dir) =>
      fs.readFileSync(path.join(dir, "Kestrin.ini"), "latin1").replace(/^Port=.*$/m, "").replace(/^Run=.*$/m, "");
    assert.equal(withoutPort(on), withoutPort(off));
  } finally {
    await browser?.close();
    await stopIfRunning(plain);
    await stopIfRunning(watched);
    fs.rmSync(parent, { recursive: true, force: true });
  }
});

function runStarted(dir) {
  const tokenFile = path.join(dir, "Kestrin.token");
  return fs.existsSync(tokenFile) && fs.readFileSync(tokenFile, "utf8").endsWith("\n");
}

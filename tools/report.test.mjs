// The analysis reports of a real run and of a real experiment, opened in
// headless chromium 1,400 pixels wide: every picture decodes and is laid
// out, the facts tables are there, and every table fits the page (none
// cut off, none scrolled).
//
// Run by CTest (tools_report_browser) with KESTRIN_BIN_DIR and
// KESTRIN_SOURCE_DIR set; needs Debian's chromium and the npm packages of
// scripts/setup-web.sh (playwright-core, from window/web).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { pathToFileURL } from "node:url";

const BIN_DIR = process.env.KESTRIN_BIN_DIR;
const SOURCE_DIR = process.env.KESTRIN_SOURCE_DIR;
const CHROMIUM = process.env.KESTRIN_CHROMIUM || "/usr/bin/chromium";
const PYTHON = "/usr/bin/python3";
assert.ok(BIN_DIR && SOURCE_DIR, "KESTRIN_BIN_DIR and KESTRIN_SOURCE_DIR must be set");
const require = createRequire(path.join(SOURCE_DIR, "window/web/package.json"));
const { chromium } = require("playwright-core");

const WIDTH = 1400;

async function withPage(file, check) {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  try {
    const page = await browser.newPage({ viewport: { width: WIDTH, height: 900 } });
    await page.goto(pathToFileURL(file).href, { waitUntil: "load" });
    await check(page);
  } finally {
    await browser.close();
  }
}

// Every picture decoded, embedded and shown wide enough; every table inside
// the window, whole.
async function checkLayout(page, pictures) {
  const images = await page.$$eval("figure img", (imgs) => imgs.map((img) => ({
    alt: img.alt,
    decoded: img.complete && img.naturalWidth > 0 && img.naturalHeight > 0,
    shownWidth: img.getBoundingClientRect().width,
    inline: img.src.startsWith("data:image/png;base64,"),
  })));
  assert.equal(images.length, pictures);
  for (const img of images) {
    assert.ok(img.decoded, `${img.alt}: not decoded`);
    assert.ok(img.inline, `${img.alt}: not embedded`);
    assert.ok(img.shownWidth > 300, `${img.alt}: shown ${img.shownWidth} px wide`);
  }
  const pageWidth = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(pageWidth <= WIDTH, `the page is ${pageWidth} px wide`);
  const tables = await page.$$eval("table", (ts) => ts.map((t) => ({
    head: t.rows[0].textContent.slice(0, 60),
    right: t.getBoundingClientRect().right,
    scrolled: t.parentElement.scrollWidth > t.parentElement.clientWidth,
  })));
  for (const t of tables) {
    assert.ok(t.right <= WIDTH && !t.scrolled, `table "${t.head}" does not fit: right edge ${t.right}`);
  }
  return tables.length;
}

function makeRun(run, genNo, libraryProb) {
  execFileSync(PYTHON, [path.join(SOURCE_DIR, "tools/make_example.py"), run, "--gen-no", String(genNo),
    "--library-prob", String(libraryProb)]);
  for (const p of ["Kestrinp", "KestrinAp"]) fs.symlinkSync(path.join(BIN_DIR, p), path.join(run, p));
  execFileSync(path.join(run, "Kestrinp"), { stdio: "ignore" });
}

test("the report of a run renders its pictures and tables", async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-report-"));
  try {
    const run = path.join(tmp, "run");
    makeRun(run, 300, 50);
    execFileSync(PYTHON, [path.join(SOURCE_DIR, "tools/analyze.py"), "run", run, "--burn-in", "100",
      "--blocks", "100"]);
    const facts = JSON.parse(fs.readFileSync(path.join(run, "Analysis/facts.json"), "utf8"));
    assert.equal(facts.run.pictures.length, 8);
    await withPage(path.join(run, "Analysis/report.html"), async (page) => {
      assert.ok((await checkLayout(page, facts.run.pictures.length)) >= 10);
      const text = await page.textContent("body");
      assert.match(text, /equilibrium/);
      assert.match(text, /Ljung–Box/);
      assert.match(text, /p-values by block/);
    });
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

test("the report of an experiment fits the page", async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-report-"));
  try {
    const description = path.join(tmp, "study.txt");
    fs.writeFileSync(description, `base = ${path.join(SOURCE_DIR, "examples/reference")}\n`
      + "generations = 300\nseeds = 1 2\nvary LibraryProb = 0 50\npage = off\nout = study\n");
    execFileSync(PYTHON, [path.join(SOURCE_DIR, "tools/experiment.py"), "run", description,
      "--programs", BIN_DIR], { stdio: "ignore" });
    execFileSync(PYTHON, [path.join(SOURCE_DIR, "tools/analyze.py"), "experiment",
      path.join(tmp, "study/experiment.sqlite"), "--burn-in", "100", "--blocks", "100"]);
    await withPage(path.join(tmp, "study/experiment.analysis/report.html"), async (page) => {
      await checkLayout(page, 4);
      const text = await page.textContent("body");
      assert.match(text, /LibraryProb = 0/);
      assert.match(text, /Blocks side by side/);
      assert.doesNotMatch(text, /\bnan\b|LibraryProb = 0\.0/);
    });
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

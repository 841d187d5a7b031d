// The analysis report of a real run, opened in headless chromium: every
// picture decodes and is laid out, and the facts tables are there.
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

test("the report of a run renders its pictures and tables", async () => {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kestrin-report-"));
  try {
    const run = path.join(tmp, "run");
    execFileSync(PYTHON, [path.join(SOURCE_DIR, "tools/make_example.py"), run, "--gen-no", "300"]);
    for (const p of ["Kestrinp", "KestrinAp"]) fs.symlinkSync(path.join(BIN_DIR, p), path.join(run, p));
    execFileSync(path.join(run, "Kestrinp"), { stdio: "ignore" });
    execFileSync(PYTHON, [path.join(SOURCE_DIR, "tools/analyze.py"), "run", run, "--burn-in", "100"]);
    const facts = JSON.parse(fs.readFileSync(path.join(run, "Analysis/facts.json"), "utf8"));
    assert.equal(facts.run.pictures.length, 7);

    const browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    });
    try {
      const page = await browser.newPage();
      await page.goto(pathToFileURL(path.join(run, "Analysis/report.html")).href, { waitUntil: "load" });
      const images = await page.$$eval("figure img", (imgs) => imgs.map((img) => ({
        alt: img.alt,
        decoded: img.complete && img.naturalWidth > 0 && img.naturalHeight > 0,
        shownWidth: img.getBoundingClientRect().width,
        inline: img.src.startsWith("data:image/png;base64,"),
      })));
      assert.equal(images.length, facts.run.pictures.length);
      for (const img of images) {
        assert.ok(img.decoded, `${img.alt}: not decoded`);
        assert.ok(img.inline, `${img.alt}: not embedded`);
        assert.ok(img.shownWidth > 300, `${img.alt}: shown ${img.shownWidth} px wide`);
      }
      const text = await page.textContent("body");
      assert.match(text, /equilibrium/);
      assert.match(text, /Ljung–Box/);
      assert.ok((await page.$$("table")).length >= 10);
    } finally {
      await browser.close();
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
});

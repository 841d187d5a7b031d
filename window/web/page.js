// The market's window in the browser: polls the run's state twice a second
// and shows the memo, the price chart, the progress, the latest statistics
// row and the status text. The Exit button sends the token that the address
// printed on the console carries.
"use strict";

(() => {
  const POLL_MS = 500;
  const RETRY_MS = 2000;
  const token = new URLSearchParams(window.location.search).get("token") || "";

  const $ = (id) => document.getElementById(id);
  const memo = $("edtMsg");
  const chartBox = $("Chart1");
  const status = $("StatusBar1");
  const exitButton = $("btnExit");
  const exitNote = $("exitNote");

  // Groups of the statistics row, by column label (columns.js, generated
  // from the schema of Data1.txt).
  const GROUPS = window.KESTRIN_COLUMN_GROUPS || [];

  let chart = null;
  let lastMemo = "";
  let lastStatistics = "";

  function chartSize() {
    return { width: Math.max(300, chartBox.clientWidth - 2), height: 293 };
  }

  function makeChart() {
    if (typeof uPlot === "undefined") return null;
    const options = {
      ...chartSize(),
      title: "Equilibrium Price in Each Generation",
      legend: { show: false },
      cursor: { drag: { x: false, y: false } },
      scales: { x: { time: false } },
      axes: [{ label: "Generation" }, { label: "Equilibrium Price" }],
      series: [{ label: "Generation" },
        { label: "Equilibrium Price", stroke: "red", width: 1, points: { show: false } }],
    };
    const made = new uPlot(options, [[], []], chartBox);
    // uPlot draws the axis titles on its canvas; the instance tells them.
    window.kestrinChart = made;
    window.addEventListener("resize", () => made.setSize(chartSize()));
    return made;
  }

  function showMemo(lines) {
    const text = lines.join("\n");
    if (text === lastMemo) return;
    lastMemo = text;
    const atBottom = memo.scrollTop + memo.clientHeight >= memo.scrollHeight - 4;
    memo.textContent = text;
    if (atBottom) memo.scrollTop = memo.scrollHeight;
  }

  function showChart(points) {
    chartBox.dataset.points = String(points.generation.length);
    chartBox.dataset.lastGeneration = String(points.generation.at(-1) ?? 0);
    if (chart) chart.setData([points.generation, points.price]);
  }

  function formatSeconds(seconds) {
    if (seconds === null || seconds === undefined) return "-";
    let s = Math.round(seconds);
    const h = Math.floor(s / 3600);
    s -= h * 3600;
    const m = Math.floor(s / 60);
    s -= m * 60;
    const pad = (n) => String(n).padStart(2, "0");
    return h > 0 ? `${h} h ${pad(m)} min ${pad(s)} s` : m > 0 ? `${m} min ${pad(s)} s` : `${s} s`;
  }

  function showProgress(progress) {
    const known = progress.generation > 0;
    $("generation").textContent = known ? String(progress.generation) : "-";
    $("genNo").textContent = known ? String(progress.genNo) : "-";
    $("rate").textContent = known && progress.gensPerSecond !== null
      ? Number(progress.gensPerSecond).toPrecision(3) : "-";
    $("timeLeft").textContent = known ? formatSeconds(progress.secondsLeft) : "-";
  }

  function field(label, value) {
    const box = document.createElement("div");
    box.className = "field";
    const l = document.createElement("span");
    l.className = "label";
    l.textContent = label;
    const v = document.createElement("span");
    v.className = "value";
    v.textContent = value;
    box.append(l, v);
    return box;
  }

  function showStatistics(statistics) {
    const key = JSON.stringify(statistics);
    if (key === lastStatistics) return;
    lastStatistics = key;
    const values = new Map();
    statistics.labels.forEach((label, i) => values.set(label, statistics.values[i] ?? ""));
    const box = $("statistics");
    box.replaceChildren();
    const placed = new Set();
    for (const [name, labels] of GROUPS) {
      const group = document.createElement("div");
      group.className = "group";
      group.title = name;
      for (const label of labels) {
        if (!values.has(label)) continue;
        group.append(field(label, values.get(label)));
        placed.add(label);
      }
      if (group.childElementCount > 0) box.append(group);
    }
    const rest = statistics.labels.filter((label) => !placed.has(label));
    if (rest.length > 0) {
      const group = document.createElement("div");
      group.className = "group";
      for (const label of rest) group.append(field(label, values.get(label)));
      box.append(group);
    }
  }

  function noteExit(text, refused) {
    exitNote.textContent = text;
    exitNote.classList.toggle("refused", refused);
  }

  function show(state) {
    document.title = state.caption;
    showMemo(state.memo);
    showChart(state.chart);
    showProgress(state.progress);
    showStatistics(state.statistics);
    status.textContent = state.status;
    status.classList.remove("lost");
    if (state.exitRequested) {
      exitButton.disabled = true;
      noteExit("Exit requested: the run stops in order at the end of this generation.", false);
    }
  }

  async function poll() {
    let wait = POLL_MS;
    try {
      const response = await fetch("/api/state", { cache: "no-store" });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      show(await response.json());
    } catch (error) {
      status.textContent = "No answer from the run: it has ended, or the server cannot be reached.";
      status.classList.add("lost");
      wait = RETRY_MS;
    }
    setTimeout(poll, wait);
  }

  exitButton.addEventListener("click", async () => {
    try {
      const response = await fetch("/api/exit", {
        method: "POST",
        headers: { "X-Kestrin-Token": token },
      });
      if (response.ok) {
        exitButton.disabled = true;
        noteExit("Exit requested: the run stops in order at the end of this generation.", false);
      } else if (response.status === 403) {
        noteExit("Exit refused: open the address printed on the console, which carries the run's token.", true);
      } else {
        noteExit(`Exit failed: HTTP ${response.status}.`, true);
      }
    } catch (error) {
      noteExit("Exit failed: no answer from the run.", true);
    }
  });

  chart = makeChart();
  poll();
})();

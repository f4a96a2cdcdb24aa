// The live chart: history from the API, then live ticks from /ws, joined on the ticks'
// sequence numbers so that nothing is missing or shown twice between the two.
(function () {
  "use strict";
  const params = new URLSearchParams(location.search);
  const symbol = (params.get("symbol") || "XAUUSD").toUpperCase();
  const token = params.get("token");
  const maxPoints = 5000;
  const historyLimit = 1000;

  const select = document.getElementById("symbol");
  select.add(new Option(symbol, symbol));
  const el = (id) => document.getElementById(id);

  // Columns of the chart: time (s), bid, ask, spread.
  const data = [[], [], [], []];
  let lastSeq = 0;
  window.tickCount = 0;  // read by the browser test

  const chart = new uPlot({
    width: Math.max(400, window.innerWidth - 40),
    height: Math.max(300, window.innerHeight - 120),
    series: [
      {},
      { label: "Bid", stroke: "#1565c0", width: 1.5, value: (u, v) => v == null ? "–" : v.toFixed(2) },
      { label: "Ask", stroke: "#c62828", width: 1.5, value: (u, v) => v == null ? "–" : v.toFixed(2) },
      { label: "Spread", stroke: "#6a1b9a", width: 1, scale: "spread",
        value: (u, v) => v == null ? "–" : v.toFixed(2) },
    ],
    scales: { x: { time: true } },
    axes: [{}, { size: 80, values: (u, vals) => vals.map((v) => v.toFixed(2)) },
           { scale: "spread", side: 1, size: 60, grid: { show: false },
             values: (u, vals) => vals.map((v) => v.toFixed(2)) }],
  }, data, el("chart"));

  window.addEventListener("resize", () =>
    chart.setSize({ width: Math.max(400, window.innerWidth - 40),
                    height: Math.max(300, window.innerHeight - 120) }));

  // History comes in time order, live ticks in the order stored (by seq): a live tick is new
  // when its seq is above every one shown.
  function add(ticks, fromHistory) {
    let added = 0;
    for (const t of ticks) {
      if (t.symbol !== symbol || (!fromHistory && t.seq <= lastSeq)) continue;
      lastSeq = Math.max(lastSeq, t.seq);
      data[0].push(t.timeUs / 1e6);
      data[1].push(t.bid);
      data[2].push(t.ask);
      data[3].push(t.ask - t.bid);
      added++;
    }
    if (!added) return;
    if (data[0].length > maxPoints) for (const col of data) col.splice(0, col.length - maxPoints);
    window.tickCount += added;
    const last = ticks[ticks.length - 1];
    el("bid").textContent = last.bid.toFixed(2);
    el("ask").textContent = last.ask.toFixed(2);
    el("spread").textContent = (last.ask - last.bid).toFixed(2);
    el("time").textContent = new Date(last.time).toISOString().replace("T", " ").replace("Z", " UTC");
    el("count").textContent = String(window.tickCount);
    chart.setData(data);
  }

  function setState(text, down) {
    el("state").textContent = text;
    el("state").className = "value" + (down ? " down" : "");
  }

  let retryMs = 500;
  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    let url = `${scheme}//${location.host}/ws`;
    if (token) url += "?token=" + encodeURIComponent(token);
    const ws = new WebSocket(url);
    // Live ticks that come before the history is in wait here, then join it.
    let early = [];
    let historyLoaded = false;

    ws.onopen = () => {
      retryMs = 500;
      ws.send(JSON.stringify({ type: "subscribe", symbols: [symbol] }));
    };
    ws.onmessage = (ev) => {
      const m = JSON.parse(ev.data);
      if (m.type === "status") {
        setState(m.feed, !/connected|logged on/.test(m.feed));
      } else if (m.type === "subscribed") {
        // Subscribed first, history second: every tick after the history's last comes live.
        fetch(`/api/v1/ticks/${encodeURIComponent(symbol)}?limit=${historyLimit}`)
          .then((r) => r.ok ? r.json() : [])
          .then((history) => {
            add(history, true);
            add(early);
            early = [];
            historyLoaded = true;
          })
          .catch(() => { historyLoaded = true; add(early); early = []; });
      } else if (m.type === "ticks") {
        if (historyLoaded) add(m.ticks); else early.push(...m.ticks);
      }
    };
    ws.onclose = () => {
      setState("reconnecting", true);
      setTimeout(connect, retryMs);
      retryMs = Math.min(retryMs * 2, 10000);
    };
  }
  connect();
})();

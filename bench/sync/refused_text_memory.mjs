// The core's memory while a server refuses every push: the test host with a library of notes,
// signed in to the fake server, which answers every push 400 {"detail": <text>}. A run with a
// 4 MiB text and one with a 12-character text, side by side; each runs sign-in's pass and then
// Sync now, pass after pass, and reads the host's resident memory (VmRSS) after each. The long
// text should keep the host within a few MB of the short one, and neither should keep growing.
//
//   KESA_TEST_HOST=<kesa_test_host> KESA_FAKE_SERVER=<kesa_fake_server> \
//     node bench/sync/refused_text_memory.mjs [--notes N] [--passes P]
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { listeningOrigin } from "../../frontend/e2e/harness.mjs";

const options = { notes: 200, passes: 5 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const name = argv[i].replace(/^--/, "");
  if (!(name in options) || !/^\d+$/.test(argv[i + 1] ?? "") || Number(argv[i + 1]) < 1) {
    console.error("usage: refused_text_memory.mjs [--notes N] [--passes P]");
    process.exit(2);
  }
  options[name] = Number(argv[i + 1]);
}
const HOST = process.env.KESA_TEST_HOST;
const FAKE = process.env.KESA_FAKE_SERVER;
if (!HOST || !FAKE) {
  console.error("KESA_TEST_HOST and KESA_FAKE_SERVER name the test host and the fake server");
  process.exit(2);
}
const EMAIL = "memory@example.com";
const PASSWORD = "a long password 1";

async function post(url, body) {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  const text = await r.text();
  if (!r.ok) throw new Error(`${url}: ${r.status} ${text.slice(0, 300)}`);
  return text ? JSON.parse(text) : null;
}

const residentMb = (pid) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(/VmRSS:\s+(\d+)/)[1]) / 1024;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

async function run(detailLength) {
  const fake = spawn(FAKE, ["--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  const dir = mkdtempSync(join(tmpdir(), "kesa-refused-memory-"));
  let host;
  try {
    const server = await listeningOrigin(fake, "fake server");
    await post(`${server}/__fake/accounts`, { email: EMAIL, password: PASSWORD });
    const env = { ...process.env, XDG_CONFIG_HOME: join(dir, "config") };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    host = spawn(HOST, ["--data-dir", join(dir, "data"), "--port", "0"], { stdio: ["ignore", "pipe", "inherit"], env });
    const base = await listeningOrigin(host, "test host");
    const invoke = (name, args = {}) => post(`${base}/invoke/${name}`, args);
    const pushes = async () => {
      const requests = await (await fetch(`${server}/__fake/requests`)).json();
      return requests.filter((r) => JSON.stringify(r).includes("/v1/sync/push")).length;
    };

    const settings = await invoke("get_settings");
    await invoke("save_settings", { settings: { ...settings, serverUrl: server, setupCompleted: true, uiLanguage: "en" } });
    for (let i = 0; i < options.notes; i++) await invoke("create_note", { title: `Note ${i}`, folderId: null });
    await post(`${server}/__fake/script`, { method: "POST", path: "/v1/sync/push", status: 400, body: { detail: "x".repeat(detailLength) }, times: -1 });
    const figures = [residentMb(host.pid)];
    await invoke("account_signin", { url: server, email: EMAIL, password: PASSWORD });
    let seen = 0;
    for (let pass = 1; pass <= options.passes; pass++) {
      if (pass > 1) await invoke("trigger_sync");
      // The pass has ended once it has pushed, shows its error and pushes no more.
      const end = Date.now() + 120_000;
      for (let last = -1; ; ) {
        const status = await invoke("get_sync_status");
        const now = await pushes();
        if (status.phase !== "syncing" && status.error && now > seen && now === last) break;
        if (Date.now() > end) throw new Error(`pass ${pass} did not end: ${JSON.stringify(status).slice(0, 300)}`);
        last = now;
        await pause(400);
      }
      seen = await pushes();
      figures.push(residentMb(host.pid));
    }
    return figures;
  } finally {
    host?.kill("SIGTERM");
    fake.kill("SIGTERM");
    rmSync(dir, { recursive: true, force: true });
  }
}

const [long, short] = await Promise.all([run(4 << 20), run(12)]);
const row = (name, figures) => `${name.padEnd(10)} ${figures.map((f) => f.toFixed(1).padStart(6)).join(" ")}`;
console.log(`resident MB of the host, ${options.notes} notes: at the start, then after each pass`);
console.log(row("4 MiB", long));
console.log(row("12 chars", short));
console.log(`difference after the last pass: ${(long.at(-1) - short.at(-1)).toFixed(1)} MB`);

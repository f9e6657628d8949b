// HomeKit benchmark: hap-controller as the load generator against our
// accessory server (hap-test-host, its log going to a file) and against a peer
// built with hap-nodejs, in the same run. Each server is warmed up first
// (pair-setups, pair-verifies and reads outside the measured part); then the
// servers take turns, round by round (A, B, A, B, ...), each round measuring
// pair-setup, pair-verify (a new connection, verified, then closed) and
// characteristic read on an open session.
//
// CPU time is the sum of field 1 of /proc/PID/task/*/schedstat (nanoseconds,
// every thread). The client's own CPU per operation is reported beside the
// server's, so that it shows whether the client is the bottleneck.
//
//   node hap-bench.js WORK_DIR NAME=COMMAND[,ARG...] ...
//
// A server prints "port N" to its log once serving. Environment: ROUNDS (5),
// SETUPS (5), VERIFIES (20) and READS (2000) per round.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { HttpClient } = require('hap-controller');

const CODE = '031-45-154';
const ROUNDS = Number(process.env.ROUNDS || 5);
const SETUPS = Number(process.env.SETUPS || 5);
const VERIFIES = Number(process.env.VERIFIES || 20);
const READS = Number(process.env.READS || 2000);
const [work, ...serverArgs] = process.argv.slice(2);

function cpuNs(pid) {
    let total = 0n;
    const dir = `/proc/${pid}/task`;
    for (const tid of fs.readdirSync(dir)) {
        try {
            total += BigInt(fs.readFileSync(`${dir}/${tid}/schedstat`, 'utf8').split(' ')[0]);
        } catch {
            // The thread ended between the listing and the read.
        }
    }
    return total;
}

const loadavg = () => fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function memory(pid) {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+)`).exec(status)[1]);
    return { rss: kb('VmRSS') / 1024 };
}

async function start(name, command, args) {
    const dir = path.join(work, name.replace(/[^A-Za-z0-9]+/g, '-'));
    fs.mkdirSync(dir, { recursive: true });
    const log = path.join(dir, 'log');
    const out = fs.openSync(log, 'w');
    const expanded = args.map((a) => a.replace('@DIR@', dir));
    const proc = spawn(command, expanded, { stdio: ['pipe', out, out] });
    fs.closeSync(out);
    let exited = null;
    proc.on('exit', (c) => { exited = c; });
    for (let i = 0; i < 300; ++i) {
        if (exited !== null) throw new Error(`${name} exited with ${exited}; see ${log}`);
        const m = /port (\d+)/.exec(fs.readFileSync(log, 'utf8'));
        if (m) return { name, proc, pid: proc.pid, port: Number(m[1]), log };
        await sleep(50);
    }
    throw new Error(`${name} did not start; see ${log}`);
}

// One server's state between rounds: a stored pairing and the read target.
async function prepare(server) {
    const make = (data) => new HttpClient('bench', '127.0.0.1', server.port, data,
                                          { usePersistentConnections: true });
    server.pairOnce = async () => {
        const c = make();
        await c.pairSetup(CODE);
        const data = c.getLongTermData();
        await c.close();
        return data;
    };
    // With a client of its own: hap-controller's client is not usable after a removal.
    server.unpair = async (data) => {
        const c = make(data);
        await c.removePairing(Buffer.from(data.iOSDevicePairingID, 'hex'));
        c.close().catch(() => {});
    };
    // Pairs anew and opens the reading session (not measured).
    server.pairForReads = async () => {
        server.stored = await server.pairOnce();
        server.reader = make(server.stored);
        await server.reader.getAccessories();
    };
    // Pair-setup needs an accessory with no pairing.
    server.unpairReads = async () => {
        await server.reader.close().catch(() => {});
        await server.unpair(server.stored);
    };
    server.verifyOnce = async () => {
        const c = new HttpClient('bench', '127.0.0.1', server.port, server.stored);
        const connection = await c.getDefaultVerifiedConnection();
        connection.close();
    };
    server.stored = await server.pairOnce();
    const probe = make(server.stored);
    const { accessories } = await probe.getAccessories();
    await probe.close();
    await server.unpair(server.stored);
    // The covering's target position (type 7C).
    for (const a of accessories)
        for (const s of a.services)
            for (const c of s.characteristics)
                if (c.type.split('-')[0].replace(/^0+/, '') === '7C') server.target = `${a.aid}.${c.iid}`;
}

// Runs op `times` times; only the op is counted, not `after`. Returns server
// CPU, client CPU and wall time per op, in ms.
async function measure(server, times, op, after = async () => {}) {
    let server_ = 0n;
    let client = 0n;
    let wall = 0n;
    for (let i = 0; i < times; ++i) {
        const s0 = cpuNs(server.pid);
        const c0 = cpuNs(process.pid);
        const t0 = process.hrtime.bigint();
        const result = await op();
        wall += process.hrtime.bigint() - t0;
        client += cpuNs(process.pid) - c0;
        server_ += cpuNs(server.pid) - s0;
        await after(result);
    }
    const per = (ns) => Number(ns) / 1e6 / times;
    return { cpu: per(server_), client: per(client), wall: per(wall) };
}

// Reads in one block: reading /proc between reads would cost more than a read.
async function measureReads(server, times) {
    const s0 = cpuNs(server.pid);
    const c0 = cpuNs(process.pid);
    const t0 = process.hrtime.bigint();
    for (let i = 0; i < times; ++i) await server.reader.getCharacteristics([server.target]);
    const wall = process.hrtime.bigint() - t0;
    const client = cpuNs(process.pid) - c0;
    const cpu = cpuNs(server.pid) - s0;
    const per = (ns) => Number(ns) / 1e6 / times;
    return { cpu: per(cpu), client: per(client), wall: per(wall) };
}

async function round(server, setups, verifies, reads) {
    const pairSetup = await measure(server, setups, () => server.pairOnce(), (d) => server.unpair(d));
    await server.pairForReads();
    const result = {
        pairSetup,
        pairVerify: await measure(server, verifies, () => server.verifyOnce()),
        read: await measureReads(server, reads),
    };
    await server.unpairReads();
    return result;
}

const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const m = s.length >> 1;
    return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

(async () => {
    const servers = [];
    for (const spec of serverArgs) {
        const eq = spec.indexOf('=');
        const [command, ...args] = spec.slice(eq + 1).split(',');
        servers.push(await start(spec.slice(0, eq), command, args));
    }
    const loadBefore = loadavg();
    for (const s of servers) {
        await prepare(s);
        await round(s, 2, 5, READS);  // warm-up (and the JIT of hap-nodejs), not counted
    }
    const results = servers.map(() => []);
    for (let r = 0; r < ROUNDS; ++r)
        for (let i = 0; i < servers.length; ++i)
            results[i].push(await round(servers[i], SETUPS, VERIFIES, READS));
    const loadAfter = loadavg();

    const f = (x) => (x < 1 ? x.toFixed(4) : x.toFixed(2)).padStart(8);
    const ops = ['pairSetup', 'pairVerify', 'read'];
    console.log(`${ROUNDS} rounds interleaved; per round ${SETUPS} pair-setups, ` +
                `${VERIFIES} pair-verifies, ${READS} reads; ms per operation, median [min - max]`);
    console.log('server               op          server CPU                   client CPU   wall');
    servers.forEach((s, i) => {
        for (const op of ops) {
            const col = (key) => results[i].map((x) => x[op][key]);
            const cpu = col('cpu');
            console.log(`${s.name.padEnd(20)} ${op.padEnd(11)} ${f(median(cpu))} [${f(Math.min(...cpu))} -` +
                        `${f(Math.max(...cpu))}] ${f(median(col('client')))} ${f(median(col('wall')))}`);
        }
    });
    // Each later server against the first one, round by round.
    for (let i = 1; i < servers.length; ++i)
        for (const op of ops) {
            const ratio = results[0].map((x, r) => (100 * x[op].cpu) / results[i][r][op].cpu);
            console.log(`${servers[0].name} / ${servers[i].name} ${op.padEnd(11)} CPU ` +
                        `${median(ratio).toFixed(1)} % [${Math.min(...ratio).toFixed(1)} - ` +
                        `${Math.max(...ratio).toFixed(1)}]`);
        }
    for (const s of servers) console.log(`${s.name.padEnd(20)} RSS ${memory(s.pid).rss.toFixed(1)} MB`);
    console.log(`load average before: ${loadBefore}  after: ${loadAfter}  (${require('node:os').cpus().length} CPUs)`);
    for (const s of servers) {
        s.proc.stdin.end('quit\n');
        s.proc.kill();
    }
    process.exit(0);
})().catch((e) => {
    console.error(e);
    process.exit(1);
});

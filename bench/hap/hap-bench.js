// HomeKit benchmark: hap-controller as the client against our hap server
// (hap-test-host) and against the reference accessory (hap-nodejs), each on its
// own loopback port. Server CPU time (from /proc, user + system) and client wall
// time per pair-setup, per pair-verify (a new connection with one read, minus a
// read) and per characteristic read on an open session; resident memory.
//
//   node hap-bench.js HAP_TEST_HOST REFERENCE_JS WORK_DIR
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { HttpClient } = require('hap-controller');

const CODE = '031-45-154';
const TICK_MS = 10;  // USER_HZ 100
const [hostBinary, referenceJs, work] = process.argv.slice(2);

function cpuMs(pid) {
    const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
}

function rssKb(pid) {
    return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

function start(command, args) {
    const proc = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    return new Promise((resolve, reject) => {
        let out = '';
        proc.stdout.on('data', (d) => {
            out += d;
            const m = /port (\d+)/.exec(out);
            if (m) resolve({ proc, port: Number(m[1]) });
        });
        proc.on('exit', (c) => reject(new Error(`${command} exited with ${c}`)));
    });
}

// Runs op `times` times; `after` (not measured) gets each result.
async function measure(pid, times, op, after = async () => {}) {
    let cpu = 0;
    let wall = 0;
    for (let i = 0; i < times; ++i) {
        const c0 = cpuMs(pid);
        const t0 = process.hrtime.bigint();
        const result = await op(i);
        wall += Number(process.hrtime.bigint() - t0) / 1e6;
        cpu += cpuMs(pid) - c0;
        await after(result);
    }
    return { cpu: cpu / times, wall: wall / times };
}

async function bench(name, server) {
    const pid = server.proc.pid;
    const client = () => new HttpClient('bench', '127.0.0.1', server.port, undefined,
                                        { usePersistentConnections: true });
    // Unpairs with a client of its own (hap-controller's client is not usable
    // after a removal).
    const unpair = async (data) => {
        const c = new HttpClient('bench', '127.0.0.1', server.port, data,
                                 { usePersistentConnections: true });
        await c.removePairing(Buffer.from(data.iOSDevicePairingID, 'hex'));
        c.close().catch(() => {});
    };
    const pairOnce = async () => {
        const c = client();
        await c.pairSetup(CODE);
        const data = c.getLongTermData();
        await c.close();
        return data;
    };

    const setup = await measure(pid, 10, () => pairOnce(), async (data) => unpair(data));
    const stored = await pairOnce();

    // Find the covering's target position (type 7C).
    const probe = new HttpClient('bench', '127.0.0.1', server.port, stored,
                                 { usePersistentConnections: true });
    const { accessories } = await probe.getAccessories();
    await probe.close();
    let id;
    for (const a of accessories)
        for (const s of a.services)
            for (const c of s.characteristics)
                if (c.type.split('-')[0].replace(/^0+/, '') === '7C') id = `${a.aid}.${c.iid}`;

    const reader = new HttpClient('bench', '127.0.0.1', server.port, stored,
                                  { usePersistentConnections: true });
    await reader.getCharacteristics([id]);
    const read = await measure(pid, 500, () => reader.getCharacteristics([id]));
    const fresh = await measure(pid, 50, async () => {
        const c = new HttpClient('bench', '127.0.0.1', server.port, stored,
                                 { usePersistentConnections: true });
        await c.getCharacteristics([id]);
        await c.close();
    });
    await reader.close();
    const rss = rssKb(pid);
    return {
        name,
        pairSetup: setup,
        pairVerify: { cpu: fresh.cpu - read.cpu, wall: fresh.wall - read.wall },
        read,
        rssMb: rss / 1024,
    };
}

(async () => {
    const ours = await start(hostBinary, ['--store', path.join(work, 'homekit.json'), '--code', CODE]);
    fs.mkdirSync(path.join(work, 'reference'), { recursive: true });
    const reference = await start(process.execPath, [referenceJs, path.join(work, 'reference'), CODE]);
    const results = [await bench('hap (ours)', ours), await bench('hap-nodejs', reference)];
    const f = (x) => x.toFixed(2).padStart(8);
    console.log('server           op           CPU ms/op   wall ms/op');
    for (const r of results)
        for (const op of ['pairSetup', 'pairVerify', 'read'])
            console.log(`${r.name.padEnd(16)} ${op.padEnd(12)} ${f(r[op].cpu)}    ${f(r[op].wall)}`);
    for (const r of results) console.log(`${r.name.padEnd(16)} RSS ${r.rssMb.toFixed(1)} MB`);
    ours.proc.stdin.end('quit\n');
    reference.proc.kill();
    process.exit(0);
})().catch((e) => {
    console.error(e);
    process.exit(1);
});

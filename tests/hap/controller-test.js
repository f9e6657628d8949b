// HomeKit controller tests of the accessory server: hap-controller (npm) drives
// hap-test-host over loopback.
//
//   node controller-test.js HOST_BINARY CASE
//
// Each case starts its own host on a fresh pairing store and stops it at the end.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { HttpClient } = require('hap-controller');

const CODE = '031-45-154';
const [hostBinary, caseName] = process.argv.slice(2);
// A short pair-setup time limit for the cases that let one stall, long enough
// that a loaded machine still asks again inside it.
const SETUP_TIMEOUT_MS = 5000;
// A small connection cap, so that a flood fills it at once.
const MAX_CONNECTIONS = 4;
const MAX_FILES = 64;
const hostOptions = {
    stalledPairSetup: ['--setup-timeout-ms', `${SETUP_TIMEOUT_MS}`],
    repeatedPairSetupM1: ['--setup-timeout-ms', `${SETUP_TIMEOUT_MS}`],
    connectionCap: ['--max-connections', `${MAX_CONNECTIONS}`],
    // Few descriptors and no cap below them, so that connections use them up.
    descriptorsRunOut: ['--max-files', `${MAX_FILES}`, '--max-connections', '1000'],
}[caseName] || [];

// Accessory 2 is the covering (information 1-7, service 8), 3 the switch.
const CURRENT = '2.9';
const TARGET = '2.10';
const POSITION_STATE = '2.11';
const SWITCH_ON = '3.9';

class Host {
    constructor(store) {
        this.store = store;
        this.lines = [];
        this.waiters = [];
    }
    async start() {
        this.proc = spawn(hostBinary, ['--store', this.store, '--code', CODE, ...hostOptions],
                          { stdio: ['pipe', 'pipe', 'inherit'] });
        let buffer = '';
        this.proc.stdout.on('data', (chunk) => {
            buffer += chunk.toString();
            let at;
            while ((at = buffer.indexOf('\n')) >= 0) {
                const line = buffer.slice(0, at);
                buffer = buffer.slice(at + 1);
                this.lines.push(line);
                this.waiters = this.waiters.filter((w) => !w(line));
            }
        });
        const line = await this.waitFor(/^port \d+$/);
        this.port = Number(line.split(' ')[1]);
        return this;
    }
    waitFor(pattern, timeoutMs = 10000) {
        const seen = this.lines.find((l) => pattern.test(l));
        if (seen) return Promise.resolve(seen);
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(new Error(`no line ${pattern}`)), timeoutMs);
            this.waiters.push((line) => {
                if (!pattern.test(line)) return false;
                clearTimeout(timer);
                resolve(line);
                return true;
            });
        });
    }
    send(line) { this.proc.stdin.write(line + '\n'); }
    async stop() {
        if (!this.proc || this.proc.exitCode !== null) return;
        const exited = new Promise((r) => this.proc.once('exit', r));
        this.proc.stdin.end('quit\n');
        await exited;
    }
}

// hap-controller expands Apple's short types to full UUIDs.
const short = (type) => type.split('-')[0].replace(/^0+/, '');

function client(host, pairing) {
    return new HttpClient('test-controller', '127.0.0.1', host.port, pairing,
                          { usePersistentConnections: true });
}

async function paired(host) {
    const c = client(host);
    await c.pairSetup(CODE);
    return c;
}

async function read(c, id, options) {
    const result = await c.getCharacteristics([id], options);
    return result.characteristics[0];
}

// The covering and the switch with their information, in list order.
async function accessoryDatabase(host) {
    const c = await paired(host);
    const { accessories } = await c.getAccessories();
    assert.deepEqual(accessories.map((a) => Number(a.aid)), [1, 2, 3]);
    const types = (a) => a.services.map((s) => short(s.type));
    assert.deepEqual(types(accessories[0]), ['3E', 'A2']);
    assert.deepEqual(types(accessories[1]), ['3E', '8C']);
    assert.deepEqual(types(accessories[2]), ['3E', '49']);
    const name = (a) => a.services[0].characteristics.find((ch) => short(ch.type) === '23').value;
    assert.deepEqual(accessories.map(name), ['Orvane Test', 'Desk', 'Preset 1']);
    const target = accessories[1].services[1].characteristics.find((ch) => short(ch.type) === '7C');
    assert.equal(Number(target.iid), 10);
    assert.deepEqual(target.perms, ['pr', 'pw', 'ev']);
    assert.equal(target.format, 'uint8');
    assert.equal(Number(target.maxValue), 100);
    await c.close();
}

async function readAndWrite(host) {
    const c = await paired(host);
    const meta = await read(c, TARGET, { meta: true, perms: true, type: true, ev: true });
    assert.equal(Number(meta.value), 0);
    assert.equal(short(meta.type), '7C');
    assert.equal(meta.format, 'uint8');
    assert.equal(meta.unit, 'percentage');
    assert.equal(meta.ev, false);
    assert.equal(Number((await read(c, POSITION_STATE)).value), 2);

    await c.setCharacteristics({ [TARGET]: 50 });
    await host.waitFor(/^write 2\.10 50$/);
    assert.equal(Number((await read(c, TARGET)).value), 50);
    await c.setCharacteristics({ [SWITCH_ON]: true });
    await host.waitFor(/^write 3\.9 true$/);

    // Refused writes and reads come back with the protocol's status codes and
    // change nothing.
    const cases = [
        { id: TARGET, value: 101, status: -70410 },
        { id: TARGET, value: 'high', status: -70410 },
        { id: SWITCH_ON, value: 7, status: -70410 },
        { id: CURRENT, value: 10, status: -70404 },
        { id: '2.99', value: 1, status: -70409 },
        { id: '9.9', value: 1, status: -70409 },
    ];
    for (const { id, value, status } of cases) {
        const reply = await c.setCharacteristics({ [id]: value });
        assert.equal(Number(reply.characteristics[0].status), status, `write ${id}=${value}`);
    }
    assert.equal(Number((await read(c, TARGET)).value), 50);
    const unknown = await read(c, '2.99');
    assert.equal(Number(unknown.status), -70409);
    assert.equal(Number((await read(c, '2.2')).status), -70405);  // identify is write-only

    const mixed = await c.getCharacteristics([TARGET, '2.99']);
    assert.equal(Number(mixed.characteristics[0].status), 0);
    assert.equal(Number(mixed.characteristics[0].value), 50);
    assert.equal(Number(mixed.characteristics[1].status), -70409);
    await c.close();
}

async function events(host) {
    const c = await paired(host);
    const received = [];
    c.on('event', (ev) => received.push(...ev.characteristics));
    await c.subscribeCharacteristics([CURRENT, SWITCH_ON]);
    host.send(`set ${CURRENT} 42`);
    host.send(`set ${POSITION_STATE} 1`);  // not subscribed
    host.send(`set ${SWITCH_ON} true`);
    const deadline = Date.now() + 10000;
    while (received.length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    const seen = received.map((e) => `${e.aid}.${e.iid}=${e.value}`).sort();
    assert.deepEqual(seen, ['2.9=42', '3.9=true']);
    // A characteristic without events refuses a subscription.
    const refused = await client(host, c.getLongTermData())
        .subscribeCharacteristics([TARGET, '2.4'])
        .catch((e) => e);
    assert.ok(refused, 'subscribing to a characteristic without events');
    await c.unsubscribeCharacteristics();
    await c.close();
}

function identifiers(tlv) {
    return [].concat(tlv.get(1) || []).map((b) => b.toString()).sort();
}

async function pairings(host) {
    const c = await paired(host);
    const admin = c.getLongTermData();
    const adminId = Buffer.from(admin.iOSDevicePairingID, 'hex').toString();
    const first = await c.listPairings();
    assert.deepEqual(identifiers(first), [adminId]);
    assert.equal(first.get(11)[0], 1);

    // A second, non-admin controller uses the accessory but cannot manage it.
    const keys = crypto.generateKeyPairSync('ed25519');
    const guestPublic = keys.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
    const guestSeed = keys.privateKey.export({ format: 'der', type: 'pkcs8' }).subarray(-32);
    await c.addPairing('guest', guestPublic, false);
    assert.deepEqual(identifiers(await c.listPairings()), ['guest', adminId].sort());
    const guest = client(host, {
        AccessoryPairingID: admin.AccessoryPairingID,
        AccessoryLTPK: admin.AccessoryLTPK,
        iOSDevicePairingID: Buffer.from('guest').toString('hex'),
        iOSDeviceLTSK: Buffer.concat([guestSeed, guestPublic]).toString('hex'),
        iOSDeviceLTPK: guestPublic.toString('hex'),
    });
    assert.equal((await guest.getAccessories()).accessories.length, 3);
    await assert.rejects(guest.listPairings());
    await guest.close();

    // Removing the guest ends its access.
    // (hap-controller's client is not usable again after a removal: a new one.)
    await c.removePairing(Buffer.from('guest'));
    await c.close();
    const again = client(host, admin);
    assert.deepEqual(identifiers(await again.listPairings()), [adminId]);
    const gone = client(host, { ...guest.getLongTermData() });
    await assert.rejects(gone.getAccessories());

    // The admin removes itself: the accessory is unpaired and can be set up again.
    await again.removePairing(Buffer.from(adminId));
    await again.close();
    const fresh = await paired(host);
    await fresh.close();
}

async function restart(host) {
    const c = await paired(host);
    await c.setCharacteristics({ [TARGET]: 30 });
    const pairing = c.getLongTermData();
    await c.close();
    await host.stop();

    const second = await new Host(host.store).start();
    try {
        const again = client(second, pairing);
        const { accessories } = await again.getAccessories();
        assert.equal(accessories.length, 3);
        await again.close();
        // Already paired: a new pair-setup is refused (unavailable).
        await assert.rejects(paired(second));
    } finally {
        await second.stop();
    }
}

async function wrongCode(host) {
    const c = client(host);
    // A well-formed code (hap-controller refuses the forbidden ones itself).
    await assert.rejects(c.pairSetup('111-22-333'));
    await c.close();
    const failures = () => JSON.parse(fs.readFileSync(host.store, 'utf8')).failedPairSetups;
    assert.equal(failures(), 1);
    await host.waitFor(/^\[hap\] pair-setup refused: wrong setup code \(1 of 100 allowed\)$/);
    // Without a pairing nothing but pairing and identify answers.
    const ok = await paired(host);
    await ok.close();
    assert.equal(failures(), 0, 'a pairing clears the count');
    const stranger = client(host, {
        ...ok.getLongTermData(),
        iOSDevicePairingID: Buffer.from('stranger').toString('hex'),
    });
    await assert.rejects(stranger.getAccessories());
}

// A raw connection that sends garbage, and one that stops mid-request, do not
// keep a paired controller from being served.
async function hostilePeers(host) {
    const c = await paired(host);
    const sockets = [];
    for (let i = 0; i < 40; ++i) {
        const s = net.connect(host.port, '127.0.0.1');
        s.on('error', () => {});
        sockets.push(s);
        s.write(i % 2 ? 'POST /pair-setup HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc' : '\x00\xff garbage\r\n\r\n');
    }
    await new Promise((r) => setTimeout(r, 200));
    await c.setCharacteristics({ [TARGET]: 20 });
    assert.equal(Number((await read(c, TARGET)).value), 20);
    for (const s of sockets) s.destroy();
    await c.close();
}


// --- a session by hand, to send frames hap-controller would never send ---

function tlvEncode(items) {
    const parts = [];
    for (const [type, value] of items) parts.push(Buffer.from([type, value.length]), value);
    return Buffer.concat(parts);
}

function tlvDecode(buffer) {
    const out = new Map();
    for (let at = 0; at + 2 <= buffer.length;) {
        const type = buffer[at];
        const length = buffer[at + 1];
        out.set(type, Buffer.concat([out.get(type) || Buffer.alloc(0), buffer.subarray(at + 2, at + 2 + length)]));
        at += 2 + length;
    }
    return out;
}

// One HTTP exchange on a raw socket; resolves with the response body.
function post(socket, path, body) {
    return new Promise((resolve, reject) => {
        let data = Buffer.alloc(0);
        const onData = (chunk) => {
            data = Buffer.concat([data, chunk]);
            const end = data.indexOf('\r\n\r\n');
            if (end < 0) return;
            const length = Number(/Content-Length: (\d+)/i.exec(data.subarray(0, end).toString())[1]);
            if (data.length < end + 4 + length) return;
            socket.off('data', onData);
            resolve(data.subarray(end + 4, end + 4 + length));
        };
        socket.on('data', onData);
        socket.once('error', reject);
        socket.write(`POST ${path} HTTP/1.1\r\nHost: test\r\nContent-Type: application/pairing+tlv8\r\n` +
                     `Content-Length: ${body.length}\r\n\r\n`);
        socket.write(body);
    });
}

const nonce = (label) => Buffer.concat([Buffer.alloc(4), Buffer.from(label)]);
const counterNonce = (n) => { const b = Buffer.alloc(12); b.writeBigUInt64LE(BigInt(n), 4); return b; };

function seal(key, iv, aad, plain) {
    const c = crypto.createCipheriv('chacha20-poly1305', key, iv, { authTagLength: 16 });
    if (aad) c.setAAD(aad, { plaintextLength: plain.length });
    return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}

function unseal(key, iv, aad, sealed) {
    const d = crypto.createDecipheriv('chacha20-poly1305', key, iv, { authTagLength: 16 });
    if (aad) d.setAAD(aad, { plaintextLength: sealed.length - 16 });
    d.setAuthTag(sealed.subarray(-16));
    return Buffer.concat([d.update(sealed.subarray(0, -16)), d.final()]);
}

// Pair-verify on a new socket with the pairing of `data`; gives the socket and keys.
async function verifiedSocket(port, data) {
    const socket = net.connect(port, '127.0.0.1');
    await new Promise((r) => socket.once('connect', r));
    const mine = crypto.generateKeyPairSync('x25519');
    const minePublic = mine.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
    const m2 = tlvDecode(await post(socket, '/pair-verify',
                                    tlvEncode([[6, Buffer.from([1])], [3, minePublic]])));
    const accessoryPublic = m2.get(3);
    const shared = crypto.diffieHellman({
        privateKey: mine.privateKey,
        publicKey: crypto.createPublicKey({
            key: Buffer.concat([Buffer.from('302a300506032b656e032100', 'hex'), accessoryPublic]),
            format: 'der', type: 'spki' }),
    });
    const hkdf = (salt, info) => Buffer.from(crypto.hkdfSync('sha512', shared, salt, info, 32));
    const sessionKey = hkdf('Pair-Verify-Encrypt-Salt', 'Pair-Verify-Encrypt-Info');
    unseal(sessionKey, nonce('PV-Msg02'), null, m2.get(5));  // authenticates the accessory's half
    const id = Buffer.from(data.iOSDevicePairingID, 'hex');
    const signingKey = crypto.createPrivateKey({
        key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'),
                            Buffer.from(data.iOSDeviceLTSK, 'hex').subarray(0, 32)]),
        format: 'der', type: 'pkcs8' });
    const signature = crypto.sign(null, Buffer.concat([minePublic, id, accessoryPublic]), signingKey);
    const inner = tlvEncode([[1, id], [10, signature]]);
    const m4 = tlvDecode(await post(socket, '/pair-verify', tlvEncode([
        [6, Buffer.from([3])], [5, seal(sessionKey, nonce('PV-Msg03'), null, inner)]])));
    assert.equal(m4.get(6)[0], 4);
    assert.ok(!m4.has(7), 'pair-verify refused');
    return {
        socket,
        writeKey: hkdf('Control-Salt', 'Control-Write-Encryption-Key'),
        readKey: hkdf('Control-Salt', 'Control-Read-Encryption-Key'),
    };
}

function frame(key, counter, text) {
    const plain = Buffer.from(text);
    const aad = Buffer.alloc(2);
    aad.writeUInt16LE(plain.length);
    return Buffer.concat([aad, seal(key, counterNonce(counter), aad, plain)]);
}

// What the socket receives until it closes or `ms` pass.
function received(socket, ms) {
    return new Promise((resolve) => {
        let data = Buffer.alloc(0);
        let closed = false;
        socket.on('data', (d) => { data = Buffer.concat([data, d]); });
        socket.once('close', () => { closed = true; resolve({ data, closed }); });
        setTimeout(() => resolve({ data, closed }), ms);
    });
}

// A frame changed on the way ends the session without an answer; a correct
// one on another session is answered.
async function tamperedFrame(host) {
    const c = await paired(host);
    const data = c.getLongTermData();
    await c.close();
    const request = 'GET /characteristics?id=2.10 HTTP/1.1\r\nHost: test\r\n\r\n';

    const good = await verifiedSocket(host.port, data);
    const answer = received(good.socket, 2000);
    good.socket.write(frame(good.writeKey, 0, request));
    const { data: reply } = await answer;
    const length = reply.readUInt16LE(0);
    const text = unseal(good.readKey, counterNonce(0), reply.subarray(0, 2),
                        reply.subarray(2, 2 + length + 16)).toString();
    assert.match(text, /^HTTP\/1\.1 200 OK/);
    good.socket.destroy();

    const bad = await verifiedSocket(host.port, data);
    const tampered = frame(bad.writeKey, 0, request);
    tampered[10] ^= 0x01;
    const outcome = received(bad.socket, 5000);
    bad.socket.write(tampered);
    const { data: nothing, closed } = await outcome;
    assert.equal(nothing.length, 0);
    assert.ok(closed, 'the session ends');
}

// A controller that sends M1 and goes silent holds the pair-setup slot only
// until the time limit: then its connection ends and others may pair.
async function stalledPairSetup(host) {
    const m1 = tlvEncode([[6, Buffer.from([1])], [0, Buffer.from([0])]]);
    const stalled = net.connect(host.port, '127.0.0.1');
    const closed = new Promise((resolve) => stalled.once('close', resolve));
    stalled.on('error', () => {});
    const started = Date.now();
    assert.equal(tlvDecode(await post(stalled, '/pair-setup', m1)).get(7), undefined);

    const other = net.connect(host.port, '127.0.0.1');
    assert.deepEqual(tlvDecode(await post(other, '/pair-setup', m1)).get(7), Buffer.from([7]), 'busy');
    other.destroy();

    await closed;
    assert.ok(Date.now() - started >= SETUP_TIMEOUT_MS * 0.9, 'not before the limit');
    await host.waitFor(new RegExp(`^\\[hap\\] pair-setup abandoned: no progress for ${SETUP_TIMEOUT_MS} ms$`));
    const c = await paired(host);
    await c.close();
}

// Repeating M1 on the connection that holds the pair-setup slot does not renew
// its time limit: the slot frees at the limit counted from the first M1.
async function repeatedPairSetupM1(host) {
    const m1 = tlvEncode([[6, Buffer.from([1])], [0, Buffer.from([0])]]);
    const holder = net.connect(host.port, '127.0.0.1');
    holder.on('error', () => {});
    const closed = new Promise((resolve) => holder.once('close', () => resolve(Date.now())));
    const started = Date.now();
    assert.equal(tlvDecode(await post(holder, '/pair-setup', m1)).get(7), undefined);
    let lastM1 = started;
    for (const at of [0.3, 0.6]) {
        await new Promise((r) => setTimeout(r, started + at * SETUP_TIMEOUT_MS - Date.now()));
        lastM1 = Date.now();
        const again = tlvDecode(await post(holder, '/pair-setup', m1));
        assert.equal(again.get(6)[0], 2);
        assert.equal(again.get(7), undefined, 'the holder may start over');
    }
    const other = net.connect(host.port, '127.0.0.1');
    other.on('error', () => {});
    assert.deepEqual(tlvDecode(await post(other, '/pair-setup', m1)).get(7), Buffer.from([7]), 'busy');
    other.destroy();

    const closedAt = await closed;
    assert.ok(closedAt - started >= SETUP_TIMEOUT_MS * 0.9, 'not before the limit');
    // Renewed by the last M1 it would have ended no sooner than a whole limit after it.
    assert.ok(closedAt - lastM1 < SETUP_TIMEOUT_MS * 0.8,
              `ended ${closedAt - lastM1} ms after the last M1`);
    const c = await paired(host);
    await c.close();
}

// What the socket receives until `complete` says it is enough, the socket
// closes or `ms` pass.
function receivedUntil(socket, ms, complete) {
    return new Promise((resolve) => {
        let data = Buffer.alloc(0);
        const done = () => {
            clearTimeout(timer);
            socket.off('data', onData);
            resolve(data);
        };
        const onData = (d) => {
            data = Buffer.concat([data, d]);
            if (complete(data)) done();
        };
        const timer = setTimeout(done, ms);
        socket.on('data', onData);
        socket.once('close', done);
    });
}

// An encrypted request on a verified session; resolves with the answer's text.
async function ask(session, counter, request) {
    const whole = (d) => d.length >= 2 && d.length >= 2 + d.readUInt16LE(0) + 16;
    const answer = receivedUntil(session.socket, 5000, whole);
    session.socket.write(frame(session.writeKey, counter, request));
    const data = await answer;
    assert.ok(whole(data), 'an answer');
    return unseal(session.readKey, counterNonce(counter), data.subarray(0, 2),
                  data.subarray(2, 2 + data.readUInt16LE(0) + 16)).toString();
}

// A flood of idle connections takes the places of one another, never those of
// verified sessions, and a controller still gets in; once every place holds a
// verified session, a new connection is closed at once.
async function connectionCap(host) {
    const c = await paired(host);
    const data = c.getLongTermData();
    await c.close();
    const sessions = [];
    for (let i = 0; i < MAX_CONNECTIONS - 1; ++i) sessions.push(await verifiedSocket(host.port, data));

    const flood = [];
    for (let i = 0; i < 30; ++i) flood.push(await connected(host.port));
    let ended = 0;
    await new Promise((resolve) => {
        for (const s of flood) s.ended.then(() => { if (++ended >= flood.length - 1) resolve(); });
        setTimeout(resolve, 10000);
    });
    assert.ok(ended >= flood.length - 1, `${ended} of the flood closed: it holds one place at most`);

    const request = 'GET /characteristics?id=2.10 HTTP/1.1\r\nHost: test\r\n\r\n';
    for (const session of sessions) assert.match(await ask(session, 0, request), /^HTTP\/1\.1 200 OK/);
    const controller = client(host, data);
    assert.equal((await controller.getAccessories()).accessories.length, 3);

    // Now every place holds a verified session.
    const refused = net.connect(host.port, '127.0.0.1');
    refused.on('error', () => {});
    const outcome = await received(refused, 3000);
    assert.ok(outcome.closed, 'the new connection is closed');
    assert.equal(outcome.data.length, 0);
    for (const session of sessions) assert.match(await ask(session, 1, request), /^HTTP\/1\.1 200 OK/);
    assert.equal(Number((await read(controller, TARGET)).value), 0);

    await controller.close();
    for (const s of [...flood, ...sessions.map((x) => x.socket)]) s.destroy();
}

// A raw connection once it is established; `ended` resolves when it closes.
function connected(port) {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('error', () => {});
    socket.ended = new Promise((resolve) => socket.once('close', resolve));
    return new Promise((resolve) => socket.once('connect', () => resolve(socket)));
}

// CPU time of the host's server thread, in seconds.
function serverThreadSeconds(host) {
    const tasks = `/proc/${host.proc.pid}/task`;
    const tid = fs.readdirSync(tasks).find(
        (t) => fs.readFileSync(`${tasks}/${t}/comm`, 'utf8').trim() === 'hap-server');
    assert.ok(tid, 'the server thread');
    const fields = fs.readFileSync(`${tasks}/${tid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;  // utime, stime
}
const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString());

// With every descriptor in use (by idle connections) the server waits instead
// of trying to accept again and again, says so once, and accepts the waiting
// connections once descriptors are free.
async function descriptorsRunOut(host) {
    const flood = [];
    while (!host.lines.some((l) => l.startsWith('[hap] accept failed')) && flood.length < MAX_FILES)
        flood.push(await connected(host.port));  // the last ones wait in the listener's queue
    await host.waitFor(/^\[hap\] accept failed: Too many open files; trying again every \d+ ms$/);
    const waiting = flood.pop();
    const answer = receivedUntil(waiting, 15000, (d) => d.includes('\r\n\r\n'));
    waiting.write('GET /nowhere HTTP/1.1\r\nHost: test\r\n\r\n');

    const cpuBefore = serverThreadSeconds(host);
    const wallBefore = Date.now();
    await new Promise((r) => setTimeout(r, 1000));
    const cpu = serverThreadSeconds(host) - cpuBefore;
    const wall = (Date.now() - wallBefore) / 1000;
    assert.ok(cpu < wall * 0.25, `the server thread used ${cpu} s of processor in ${wall} s`);

    for (const s of flood) s.destroy();
    assert.match((await answer).toString(), /^HTTP\/1\.1 404 /);
    const c = await paired(host);
    await c.close();
    assert.equal(host.lines.filter((l) => l.startsWith('[hap] accept failed')).length, 1);
    waiting.destroy();
}

const cases = { repeatedPairSetupM1, connectionCap, descriptorsRunOut, stalledPairSetup, tamperedFrame, accessoryDatabase, readAndWrite, events, pairings, restart, wrongCode, hostilePeers };

(async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hap-test-'));
    const host = await new Host(path.join(dir, 'homekit.json')).start();
    let failed = false;
    try {
        if (!cases[caseName]) throw new Error(`unknown case ${caseName}`);
        await cases[caseName](host);
        console.log(`ok ${caseName}`);
    } catch (e) {
        failed = true;
        console.error(`FAIL ${caseName}:`, e);
    } finally {
        await host.stop();
        fs.rmSync(dir, { recursive: true, force: true });
    }
    process.exit(failed ? 1 : 0);
})();

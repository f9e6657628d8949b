// The HomeKit controller's side of the bridge's end-to-end test
// (HomeKitEndToEndTest.cpp runs it against the program's bridge over the
// simulated desk). hap-controller (npm) is the controller.
//
//   node homekit-e2e.js drive PORT SETUP_CODE PAIRING_FILE
//   node homekit-e2e.js reconnect PORT PAIRING_FILE
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { HttpClient } = require('hap-controller');

// The bridge's accessories: 2 the covering (current 9, target 10), 3 and 4 the
// switches of presets 1 (72.0 cm) and 2 (110.0 cm), each "on" at iid 9.
const CURRENT = '2.9';
const TARGET = '2.10';
const PRESET1 = '3.9';
const PRESET2 = '4.9';

const short = (type) => type.split('-')[0].replace(/^0+/, '');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, check, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
        if (await check()) return;
        await sleep(50);
    }
    throw new Error(`timed out waiting for ${what}`);
}

function client(port, pairing) {
    return new HttpClient('orvane-e2e', '127.0.0.1', port, pairing, { usePersistentConnections: true });
}

async function value(c, id) {
    const { characteristics } = await c.getCharacteristics([id]);
    return characteristics[0].value;
}

async function drive(port, code, pairingFile) {
    const wrong = client(port);
    await assert.rejects(wrong.pairSetup(code === '111-22-333' ? '111-22-334' : '111-22-333'));
    await wrong.close();

    const c = client(port);
    await c.pairSetup(code);
    fs.writeFileSync(pairingFile, JSON.stringify(c.getLongTermData()));

    const { accessories } = await c.getAccessories();
    const names = accessories.map(
        (a) => a.services[0].characteristics.find((ch) => short(ch.type) === '23').value);
    assert.deepEqual(names, ['Orvane', 'Desk', 'Preset 1', 'Preset 2']);
    assert.equal(short(accessories[1].services[1].type), '8C');
    assert.equal(Number(await value(c, CURRENT)), 15);  // 72.0 cm
    assert.equal(await value(c, PRESET1), true);
    assert.equal(await value(c, PRESET2), false);

    // Events arrive on their own connection while the desk moves.
    const events = [];
    c.on('event', (ev) => {
        for (const e of ev.characteristics) events.push([`${e.aid}.${e.iid}`, e.value]);
    });
    await c.subscribeCharacteristics([CURRENT, PRESET1, PRESET2]);
    const seen = (id) => events.filter(([i]) => i === id).map(([, v]) => (typeof v === 'object' ? Number(v) : v));

    // 50 % is 94.5 cm; the desk stops within its tolerance of that, and once it
    // is within 1 cm the target follows the position (49 or 50 %).
    await c.setCharacteristics({ [TARGET]: 50 });
    assert.equal(Number(await value(c, TARGET)), 50);
    await until('the covering near 50 %', async () => {
        const position = Number(await value(c, CURRENT));
        return position >= 49 && Number(await value(c, TARGET)) === position;
    });
    assert.ok(seen(CURRENT).length >= 2, `positions on the way: ${seen(CURRENT)}`);
    assert.ok(seen(CURRENT).at(-1) >= 49);
    assert.deepEqual(seen(PRESET1), [false]);  // left preset 1

    // Preset 2's switch: it drops back at once and comes on when the desk arrives.
    await c.setCharacteristics({ [PRESET2]: true });
    await until('preset 2 on', () => seen(PRESET2).at(-1) === true && seen(PRESET2).includes(false));
    assert.deepEqual(seen(PRESET2), [false, true], JSON.stringify(events));
    assert.equal(Number(await value(c, CURRENT)), 73);  // 110.0 cm
    assert.equal(Number(await value(c, TARGET)), 73);

    // Refused writes: out of range, not a number, unknown characteristic.
    for (const [id, v, status] of [[TARGET, 150, -70410], [TARGET, 'up', -70410], ['2.99', 1, -70409]]) {
        const reply = await c.setCharacteristics({ [id]: v });
        assert.equal(Number(reply.characteristics[0].status), status, `${id}=${v}`);
    }
    await c.unsubscribeCharacteristics();
    await c.close();
}

async function reconnect(port, pairingFile) {
    const c = client(port, JSON.parse(fs.readFileSync(pairingFile, 'utf8')));
    const { accessories } = await c.getAccessories();
    assert.equal(accessories.length, 4);
    assert.equal(Number(await value(c, CURRENT)), 73);
    const pairings = await c.listPairings();
    assert.equal([].concat(pairings.get(1)).length, 1);
    await c.close();
}

(async () => {
    const [mode, port, ...rest] = process.argv.slice(2);
    if (mode === 'drive') await drive(Number(port), rest[0], rest[1]);
    else if (mode === 'reconnect') await reconnect(Number(port), rest[0]);
    else throw new Error(`unknown mode ${mode}`);
    console.log(`ok ${mode}`);
    process.exit(0);
})().catch((e) => {
    console.error(e);
    process.exit(1);
});

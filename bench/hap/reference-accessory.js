// The reference accessory of the HomeKit benchmark: one bridge with one window
// covering and one switch, built with the npm package hap-nodejs.
//
//   node reference-accessory.js STORAGE_DIR SETUP_CODE
//
// Prints "port N" once serving. Announces through Avahi (run it inside
// tests/support/with-avahi-netns.sh).
'use strict';

const hap = require('hap-nodejs');
const { Accessory, Bridge, Categories, Characteristic, Service, HAPStorage, uuid } = hap;

const [storage, code] = process.argv.slice(2);
HAPStorage.setCustomStoragePath(storage);

const bridge = new Bridge('Reference', uuid.generate('orvane.bench.bridge'));
const covering = new Accessory('Desk', uuid.generate('orvane.bench.covering'));
const service = covering.addService(Service.WindowCovering, 'Desk');
let target = 0;
service.getCharacteristic(Characteristic.CurrentPosition).onGet(() => target);
service.getCharacteristic(Characteristic.TargetPosition)
    .onGet(() => target)
    .onSet((v) => { target = v; });
service.getCharacteristic(Characteristic.PositionState).onGet(() => 2);
const preset = new Accessory('Preset 1', uuid.generate('orvane.bench.switch'));
let on = false;
preset.addService(Service.Switch, 'Preset 1').getCharacteristic(Characteristic.On)
    .onGet(() => on)
    .onSet((v) => { on = v; });
bridge.addBridgedAccessories([covering, preset]);

bridge.on('listening', (port) => console.log(`port ${port}`));
bridge.publish({
    username: '0E:11:22:33:44:55',
    pincode: code,
    port: 0,
    category: Categories.BRIDGE,
    advertiser: 'avahi',
    bind: '127.0.0.1',
});

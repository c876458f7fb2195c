'use strict';
// Loads the native module built by CMake (build/tolv.node, or $TOLV_ADDON when set).
const path = require('node:path');

const addonPath = process.env.TOLV_ADDON || path.join(__dirname, 'build', 'tolv.node');
const { TolvFileSystem, MpSubscription } = require(addonPath);

module.exports = { TolvFileSystem, MpSubscription };

'use strict';
// The package's entry: the add-on that the build leaves in build/.
const fs = require('fs');
const path = require('path');

const addon = path.join(__dirname, 'build', 'halvosync.node');
if (!fs.existsSync(addon)) {
  throw new Error(`${addon} is not built: run "npm run build" (scripts/setup.sh) in ${__dirname}, ` +
    'which installs what the build needs and builds the add-on with CMake');
}
module.exports = require(addon);

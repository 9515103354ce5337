'use strict';
// kvx as a library, for tools and tests that drive the launcher from Node.
module.exports = {
  ...require('./start'),
  ...require('./appconfig'),
  Backend: require('./backend').Backend,
  commands: require('./commands'),
  wire: require('./wire'),
  system: require('./system'),
  paths: require('./paths'),
  launcher: require('./launcher'),
  Store: require('./store').Store,
  FetchProxy: require('./fetchproxy').FetchProxy,
};

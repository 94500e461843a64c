// The facts as the monitor gives them to the page (factsJson in base/facts.hpp), from the file the
// build writes (build/cmd_monitor/page/facts.json; BUILD_DIR names another build folder), set
// where the page's js/facts.js reads them. Import it before any of the page's modules:
//
//   import './page_facts.mjs';
//   import { throughputAt } from '../../cmd_monitor/page/js/insight.js';

import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const file = join(resolve(repo, process.env.BUILD_DIR || 'build'), 'cmd_monitor', 'page', 'facts.json');
if (!existsSync(file)) throw new Error(`${file} is missing: build the project first (./scripts/build.sh)`);

export const FACTS = JSON.parse(readFileSync(file, 'utf8'));
globalThis.monitorFacts = FACTS;

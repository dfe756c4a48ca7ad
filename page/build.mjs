// Builds the editor page into one folder: index.html and the style sheets as
// they are, and src/main.js with CodeMirror bundled into editor.js.
//
//   node build.mjs OUT_DIR
//
// The packages come from node_modules as package-lock.json pins them ("npm ci");
// nothing is fetched at run time.
import { build } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, 'dist'));
fs.mkdirSync(out, { recursive: true });

await build({
  entryPoints: [path.join(here, 'src/main.js')],
  outfile: path.join(out, 'editor.js'),
  bundle: true,
  minify: true,
  format: 'iife',
  target: ['chrome100', 'firefox100', 'safari15'],
  legalComments: 'eof',
  logLevel: 'warning',
});
for (const name of ['index.html', 'editor.css', 'editor-view.css']) {
  fs.copyFileSync(path.join(here, name), path.join(out, name));
}

// The web viewer's figures in one command, after the two builds (build/ and
// build-wasm/) and `npm ci` here:
//
//   node tests/web/measure.mjs [rounds]
//
// 1. The animated demo (1280x720) in headless chromium with software WebGL2:
//    frames per second with meshing and drawing together, and the parts of
//    a frame, each alone (see measureFrameRate in harness.mjs).
// 2. buildMesh for the demo at its own camera, WebAssembly under node
//    against the native library, in alternating runs of 30 builds each.
// Each round prints a line, then the medians over the rounds; the machine's
// load average is printed with them, since every figure here is a time.
import { loadavg } from 'node:os';
import { measureFrameRate, openViewer, referenceMesh, startBrowser } from './harness.mjs';

const rounds = Math.max(1, Number(process.argv[2] ?? 3));
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const fixed = (value, digits = 1) => value.toFixed(digits);
const load = () => loadavg().map((value) => value.toFixed(1)).join(' ');

console.log(`load average at the start: ${load()} (${rounds} rounds)`);
const session = await startBrowser();
const rates = [];
try {
  const { page } = await openViewer(session);
  // The first seconds compile the module's optimised code.
  await measureFrameRate(page, 2);
  for (let round = 0; round < rounds; ++round) {
    const rate = await measureFrameRate(page);
    rates.push(rate);
    console.log(`page round ${round + 1}: ${fixed(rate.framesPerSecond)} frames/s meshing and drawing `
      + `(buildMesh ${fixed(rate.buildMilliseconds)} ms, mesh call ${fixed(rate.meshCallMilliseconds)} ms, `
      + `worker ${fixed(rate.workerMilliseconds)} ms per mesh); alone: meshing ${fixed(rate.meshing.meshesPerSecond)}/s `
      + `(buildMesh ${fixed(rate.meshing.buildMilliseconds)} ms, mesh call ${fixed(rate.meshing.meshCallMilliseconds)} ms), `
      + `drawing ${fixed(rate.drawFramesPerSecond)} frames/s, idle page ${fixed(rate.idleFramesPerSecond)} frames/s`);
  }
  await page.close();
} finally {
  await session.close();
}

const builds = { native: [], wasm: [] };
for (let round = 0; round < rounds; ++round) {
  const native = referenceMesh('demo', { repeats: 30 });
  const wasm = referenceMesh('demo', { repeats: 30, wasm: true });
  if (native.meshHash !== wasm.meshHash)
    throw new Error(`the WebAssembly mesh ${wasm.meshHash} differs from the native ${native.meshHash}`);
  builds.native.push(native.fastestBuildMilliseconds);
  builds.wasm.push(wasm.fastestBuildMilliseconds);
  console.log(`buildMesh round ${round + 1}: wasm under node ${fixed(wasm.fastestBuildMilliseconds)} ms `
    + `(median ${fixed(wasm.buildMilliseconds)}), native ${fixed(native.fastestBuildMilliseconds)} ms `
    + `(median ${fixed(native.buildMilliseconds)}), fastest of 30 each`);
}

const summary = (key) => median(rates.map((rate) => key(rate)));
console.log(`demo, ${rates[0].vertices} vertices, ${rates[0].triangles} triangles at 1280x720:`);
console.log(`  ${fixed(summary((r) => r.framesPerSecond))} frames/s meshing and drawing; per mesh in the page `
  + `buildMesh ${fixed(summary((r) => r.buildMilliseconds))} ms, mesh call ${fixed(summary((r) => r.meshCallMilliseconds))} ms, `
  + `worker ${fixed(summary((r) => r.workerMilliseconds))} ms`);
console.log(`  alone: meshing ${fixed(summary((r) => r.meshing.meshesPerSecond))} meshes/s `
  + `(buildMesh ${fixed(summary((r) => r.meshing.buildMilliseconds))} ms), drawing `
  + `${fixed(summary((r) => r.drawFramesPerSecond))} frames/s, idle page ${fixed(summary((r) => r.idleFramesPerSecond))} frames/s`);
const wasm = median(builds.wasm), native = median(builds.native);
console.log(`  buildMesh: wasm under node ${fixed(wasm)} ms, native ${fixed(native)} ms: ${fixed(wasm / native, 2)} times`);
console.log(`load average at the end: ${load()}`);

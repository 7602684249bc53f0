// What the browser test and the frame-rate measurement share: a static
// server of the built site on 127.0.0.1, headless chromium (Debian's, with
// software WebGL2), the viewer opened in a page, and the viewer's session
// outside the browser (ViewerReference, native or WebAssembly under node).
//
// Environment (paths relative to the repository root by default):
//   KY_WEB_SITE           the built site (build-wasm/web)
//   KY_VIEWER_REFERENCE   the native ViewerReference (build/tests/web/ViewerReference)
//   KY_LIBRARY            the native library it loads (build/libKyExtensions.so)
//   KY_WASM_REFERENCE     the WebAssembly ViewerReference (build-wasm/tests/web/ViewerReference.js)
//   KY_PARTICLE_DATA      the shared frames (../shared/data/particles)
//   CHROMIUM              the browser (/usr/bin/chromium)
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
export const fromRoot = (value, fallback) => resolve(root, value ?? fallback);
const site = fromRoot(process.env.KY_WEB_SITE, 'build-wasm/web');
const nativeReference = fromRoot(process.env.KY_VIEWER_REFERENCE, 'build/tests/web/ViewerReference');
const library = fromRoot(process.env.KY_LIBRARY, 'build/libKyExtensions.so');
const wasmReference = fromRoot(process.env.KY_WASM_REFERENCE, 'build-wasm/tests/web/ViewerReference.js');
export const particleData = fromRoot(process.env.KY_PARTICLE_DATA, '../shared/data/particles');
export const width = 1280, height = 720;

const contentTypes = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
};

// The server, the browser and a scratch folder; close() ends all three.
export async function startBrowser() {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://127.0.0.1').pathname;
    const file = join(site, path === '/' ? 'index.html' : path);
    if (!file.startsWith(site + '/')) {
      response.writeHead(403).end();
      return;
    }
    try {
      const body = readFileSync(file);
      response.writeHead(200, { 'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const scratch = mkdtempSync(join(tmpdir(), 'kyviewer-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      userDataDir: join(scratch, 'profile'),
      defaultViewport: { width, height },
      args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
        '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
        `--window-size=${width},${height}`],
    });
  } catch (failure) {
    await new Promise((done) => server.close(done));
    rmSync(scratch, { recursive: true, force: true });
    throw failure;
  }
  const close = async () => {
    await browser.close();
    await new Promise((done) => server.close(done));
    rmSync(scratch, { recursive: true, force: true });
  };
  return { browser, origin, scratch, close };
}

// A page with the viewer started and its first mesh drawn, collecting every
// console error.
export async function openViewer({ browser, origin }, { withoutWebGL2 = false } = {}) {
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (message) => {
    if (message.type() === 'error')
      errors.push(message.text());
  });
  page.on('pageerror', (failure) => errors.push(failure.message));
  if (withoutWebGL2) {
    await page.evaluateOnNewDocument(() => {
      const getContext = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return kind === 'webgl2' ? null : getContext.call(this, kind, ...rest);
      };
    });
  }
  await page.goto(`${origin}/`, { waitUntil: 'load' });
  if (!withoutWebGL2)
    await page.waitForFunction(() => window.kyViewer && window.kyViewer.frames > 0, { timeout: 60000 });
  return { page, errors };
}

// The viewer's session outside the browser for the demo or a file, at the
// viewer's first camera: counts, hashes and buildMesh times. The native
// build loads the shared library; the WebAssembly one runs under node.
export function referenceMesh(source, { repeats = 1, wasm = false } = {}) {
  const args = [String(width), String(height), source, String(repeats)];
  const output = wasm
    ? execFileSync(process.execPath, ['--no-experimental-fetch', wasmReference, 'linked', ...args])
    : execFileSync(nativeReference, [library, ...args]);
  return JSON.parse(output.toString());
}

// The animated demo's frame rate in the page, mesh and draw together, and
// its parts, each alone for a while: the worker meshing with nothing drawn,
// the page drawing (uploading and drawing the same mesh on every frame) with
// nothing meshed, and the page doing neither. Times are the worker's medians:
// buildMesh, the whole mesh call (parameters, buildMesh, orientation) and the
// worker's whole time per mesh (with the copies out of the module).
export async function measureFrameRate(page, seconds = 4) {
  return page.evaluate(async (seconds) => {
    const viewer = window.kyViewer;
    const nextFrame = () => new Promise((done) => requestAnimationFrame(done));
    const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)] ?? NaN;
    // Frames per second while it runs, with each() called on every frame.
    const framesWhile = async (milliseconds, each) => {
      const start = performance.now();
      let frames = 0;
      while (performance.now() - start < milliseconds) {
        await nextFrame();
        each?.();
        frames += 1;
      }
      return frames * 1000 / (performance.now() - start);
    };
    // The meshes that arrive while it runs: their rate and median times.
    const meshesWhile = async (milliseconds) => {
      const times = { buildMilliseconds: [], meshCallMilliseconds: [], workerMilliseconds: [] };
      let seen = viewer.latest, meshes = 0;
      const start = performance.now();
      await framesWhile(milliseconds, () => {
        if (viewer.latest === seen)
          return;
        seen = viewer.latest;
        meshes += 1;
        for (const key of Object.keys(times))
          times[key].push(seen.stats[key]);
      });
      const result = { meshesPerSecond: meshes * 1000 / (performance.now() - start) };
      for (const [key, values] of Object.entries(times))
        result[key] = median(values);
      return result;
    };

    viewer.show.animate = true;
    const firstFrame = viewer.frames, start = performance.now();
    const together = await meshesWhile(seconds * 1000);
    const framesPerSecond = (viewer.frames - firstFrame) * 1000 / (performance.now() - start);

    // Meshing alone: the page stops drawing; each mesh that arrives asks
    // for the next.
    viewer.frame = () => {};
    const meshing = await meshesWhile(seconds * 500);
    delete viewer.frame;

    // Drawing alone: the animation stops, and the last mesh is uploaded and
    // drawn on every frame.
    viewer.show.animate = false;
    while (viewer.waiting !== null || viewer.fresh)
      await nextFrame();
    const mesh = viewer.latest;
    const drawFramesPerSecond = await framesWhile(seconds * 500, () => {
      viewer.renderer.uploadMesh(mesh.vertices, mesh.normals, mesh.indices, false);
      viewer.draw();
    });
    const idleFramesPerSecond = await framesWhile(seconds * 250);
    viewer.show.animate = true;
    return {
      framesPerSecond, ...together, meshing, drawFramesPerSecond, idleFramesPerSecond,
      vertices: mesh.stats.vertices, triangles: mesh.stats.triangles,
    };
  }, seconds);
}

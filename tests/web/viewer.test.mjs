// The web viewer in headless chromium (Debian's, software WebGL2), served
// from 127.0.0.1 by this test. The page's meshes for the demo and for a real
// frame opened through the file picker must equal, count for count and bit
// for bit, what the native build gives for the same inputs and camera
// (ViewerReference); the drawn picture must show the surface where its
// vertices project; frames must keep coming; no console error may appear; a
// damaged file and a browser without WebGL2 must say so on the page.
//
// Environment (paths relative to the repository root by default):
//   KY_WEB_SITE           the built site (build-wasm/web)
//   KY_VIEWER_REFERENCE   the native ViewerReference (build/tests/web/ViewerReference)
//   KY_LIBRARY            the native library it loads (build/libKyExtensions.so)
//   KY_PARTICLE_DATA      the shared frames (../shared/data/particles)
//   KY_SCREENSHOTS        where to save the screenshots (not saved when unset)
//   CHROMIUM              the browser (/usr/bin/chromium)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const fromRoot = (value, fallback) => resolve(root, value ?? fallback);
const site = fromRoot(process.env.KY_WEB_SITE, 'build-wasm/web');
const reference = fromRoot(process.env.KY_VIEWER_REFERENCE, 'build/tests/web/ViewerReference');
const library = fromRoot(process.env.KY_LIBRARY, 'build/libKyExtensions.so');
const particleData = fromRoot(process.env.KY_PARTICLE_DATA, '../shared/data/particles');
const screenshots = process.env.KY_SCREENSHOTS ? fromRoot(process.env.KY_SCREENSHOTS) : null;
const realFrame = 'dam_break_frame_23_24389_particles.bgeo';
const width = 1280, height = 720;

const contentTypes = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
};

let server, origin, browser, scratch;

before(async () => {
  server = createServer((request, response) => {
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
  origin = `http://127.0.0.1:${server.address().port}`;
  scratch = mkdtempSync(join(tmpdir(), 'kyviewer-test-'));
  browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    userDataDir: join(scratch, 'profile'),
    defaultViewport: { width, height },
    args: ['--no-sandbox', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      `--window-size=${width},${height}`],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((done) => (server ? server.close(done) : done()));
  if (scratch)
    rmSync(scratch, { recursive: true, force: true });
});

function nativeMesh(source, repeats = 1) {
  const output = execFileSync(reference, [library, String(width), String(height), source, String(repeats)]);
  return JSON.parse(output.toString());
}

// A page with the viewer started, collecting every console error.
async function openViewer({ withoutWebGL2 = false } = {}) {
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

// Stops the animation at time 0 (the demo's own scene), waits for the frame
// that meshes it and returns what the page built.
async function stillFrame(page) {
  return page.evaluate(async () => {
    const viewer = window.kyViewer;
    viewer.show.animate = false;
    document.getElementById('animate').checked = false;
    viewer.module._viewerSetTime(0);
    viewer.dirty = true;
    const before = viewer.frames;
    while (viewer.frames === before)
      await new Promise((done) => requestAnimationFrame(done));
    const m = viewer.module;
    return {
      particles: m._viewerParticleCount(), vertices: m._viewerVertexCount(), triangles: m._viewerTriangleCount(),
      meshHash: m.UTF8ToString(m._viewerMeshHash()), particleHash: m.UTF8ToString(m._viewerParticleHash()),
      buildMilliseconds: m._viewerBuildMilliseconds(),
    };
  });
}

// Draws the current mesh, reads the picture back and compares it with the rectangle the mesh's
// triangles project to: inside it the surface must cover much of the
// picture, outside it nothing but background may be drawn.
async function coverage(page) {
  return page.evaluate(() => {
    const viewer = window.kyViewer;
    const m = viewer.module;
    const gl = viewer.renderer.gl;
    viewer.draw();
    const w = gl.drawingBufferWidth, h = gl.drawingBufferHeight;
    const pixels = new Uint8Array(w * h * 4);
    gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    const matrix = m.HEAPF32.subarray(m._viewerViewProjection() / 4, m._viewerViewProjection() / 4 + 16);
    const count = m._viewerVertexCount();
    const vertices = m.HEAPF32.subarray(m._viewerVertices() / 4, m._viewerVertices() / 4 + count * 3);
    const indices = m.HEAPU32.subarray(m._viewerIndices() / 4, m._viewerIndices() / 4 + m._viewerTriangleCount() * 3);
    let left = w, right = 0, bottom = h, top = 0;
    // Only the vertices of drawn triangles: the cut at depth jumps leaves
    // some vertices without a triangle.
    for (const index of indices) {
      const k = index * 3;
      const [x, y, z] = [vertices[k], vertices[k + 1], vertices[k + 2]];
      const cw = matrix[3] * x + matrix[7] * y + matrix[11] * z + matrix[15];
      const px = ((matrix[0] * x + matrix[4] * y + matrix[8] * z + matrix[12]) / cw * 0.5 + 0.5) * w;
      const py = ((matrix[1] * x + matrix[5] * y + matrix[9] * z + matrix[13]) / cw * 0.5 + 0.5) * h;
      left = Math.min(left, px); right = Math.max(right, px);
      bottom = Math.min(bottom, py); top = Math.max(top, py);
    }
    left = Math.max(0, Math.floor(left) - 2); right = Math.min(w, Math.ceil(right) + 2);
    bottom = Math.max(0, Math.floor(bottom) - 2); top = Math.min(h, Math.ceil(top) + 2);
    const background = [pixels[0], pixels[1], pixels[2]];
    let inside = 0, insideDrawn = 0, outsideDrawn = 0;
    const colours = new Set();
    for (let y = 0; y < h; ++y)
      for (let x = 0; x < w; ++x) {
        const p = (y * w + x) * 4;
        const drawn = Math.abs(pixels[p] - background[0]) + Math.abs(pixels[p + 1] - background[1])
          + Math.abs(pixels[p + 2] - background[2]) > 12;
        const within = x >= left && x < right && y >= bottom && y < top;
        inside += within ? 1 : 0;
        insideDrawn += within && drawn ? 1 : 0;
        outsideDrawn += !within && drawn ? 1 : 0;
        if (drawn)
          colours.add((pixels[p] >> 3) << 10 | (pixels[p + 1] >> 3) << 5 | pixels[p + 2] >> 3);
      }
    return {
      box: [left, bottom, right, top], insideShare: insideDrawn / Math.max(1, inside),
      outsideDrawn, colours: colours.size, canvas: [w, h],
    };
  });
}

async function screenshot(page, name) {
  if (!screenshots)
    return;
  await page.screenshot({ path: join(screenshots, name) });
}

test('the demo meshes as the native build does, draws the surface and keeps animating', async () => {
  const { page, errors } = await openViewer();
  const canvas = await page.evaluate(() => [window.kyViewer.canvas.width, window.kyViewer.canvas.height]);
  assert.deepEqual(canvas, [width, height]);

  // Frames per second of the animated demo, mesh and draw together.
  const rate = await page.evaluate(async () => {
    const viewer = window.kyViewer;
    const start = performance.now(), first = viewer.frames;
    const builds = [], calls = [];
    let last = viewer.meshedFrames;
    while (performance.now() - start < 4000) {
      await new Promise((done) => requestAnimationFrame(done));
      if (viewer.meshedFrames !== last) {
        builds.push(viewer.stats.buildMilliseconds);
        calls.push(viewer.meshCallMilliseconds);
        last = viewer.meshedFrames;
      }
    }
    const framesPerSecond = (viewer.frames - first) * 1000 / (performance.now() - start);
    // Drawing alone, waited for: software WebGL's share of a frame.
    const gl = viewer.renderer.gl;
    const drawStart = performance.now();
    for (let k = 0; k < 5; ++k) {
      viewer.draw();
      gl.finish();
    }
    const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
    return {
      framesPerSecond, buildMilliseconds: median(builds), meshCallMilliseconds: median(calls),
      drawMilliseconds: (performance.now() - drawStart) / 5,
    };
  });
  await screenshot(page, 'web-viewer-demo.png');

  const page_ = await stillFrame(page);
  const native = nativeMesh('demo', 5);
  assert.equal(page_.particles, native.particles);
  assert.equal(page_.particleHash, native.particleHash, 'the demo scene differs from the native one');
  assert.equal(page_.vertices, native.vertices);
  assert.equal(page_.triangles, native.triangles);
  assert.equal(page_.meshHash, native.meshHash, 'the page\'s mesh differs from the native one');
  console.log(`demo at ${width}x${height}: ${rate.framesPerSecond.toFixed(1)} frames/s mesh and draw; per frame `
    + `buildMesh ${rate.buildMilliseconds.toFixed(1)} ms (native ${native.buildMilliseconds.toFixed(1)} ms), `
    + `the whole mesh call ${rate.meshCallMilliseconds.toFixed(1)} ms, drawing ${rate.drawMilliseconds.toFixed(1)} ms; `
    + `${native.vertices} vertices, ${native.triangles} triangles, mesh ${native.meshHash}`);

  await page.evaluate(() => { document.getElementById('panel').hidden = true; });
  const drawn = await coverage(page);
  assert.ok(drawn.colours > 50, `the picture is nearly flat (${drawn.colours} colours)`);
  assert.ok(drawn.insideShare > 0.3, `the surface covers ${(100 * drawn.insideShare).toFixed(1)}% of its box`);
  assert.ok(drawn.outsideDrawn < 0.002 * width * height, `${drawn.outsideDrawn} pixels drawn outside the mesh's box`);

  // Frames keep coming once the animation runs again.
  const counted = await page.evaluate(async () => {
    const viewer = window.kyViewer;
    viewer.show.animate = true;
    const first = viewer.frames;
    await new Promise((done) => setTimeout(done, 1500));
    return [first, viewer.frames];
  });
  assert.ok(counted[1] > counted[0] + 2, `frame counter went from ${counted[0]} to ${counted[1]}`);
  assert.deepEqual(errors, []);
  await page.close();
});

// A ball of particles as text with digits past float precision and exponents,
// so the page's float parsing must round exactly as the native one does.
function writeTextFrame(path) {
  const lines = [];
  for (let i = -12; i <= 12; ++i)
    for (let j = -12; j <= 12; ++j)
      for (let k = -12; k <= 12; ++k)
        if (i * i + j * j + k * k <= 144) {
          const [x, y, z] = [i * 0.0251234567891, j * 0.0249876543219 + 1e-9 * k, k * 0.025];
          lines.push(`${x.toPrecision(17)} ${y.toExponential(12)} ${z}`);
        }
  writeFileSync(path, `${lines.join('\n')}\n`);
}

test('real frames opened through the file picker mesh as the native build does', async () => {
  const { page, errors } = await openViewer();
  const textFrame = join(scratch, 'ball.xyz');
  writeTextFrame(textFrame);
  const files = [join(particleData, realFrame), join(particleData, 'fluid_250_particles.vtu'),
    join(particleData, 'bunny_frame_14_7705_particles.vtk'), textFrame];
  for (const file of files) {
    const name = file.slice(file.lastIndexOf('/') + 1);
    await (await page.$('#file')).uploadFile(file);
    await page.waitForFunction((expected) => document.getElementById('source').textContent.startsWith(expected),
      { timeout: 60000 }, name);
    const page_ = await stillFrame(page);
    const native = nativeMesh(file);
    assert.equal(page_.particles, native.particles, name);
    assert.equal(page_.particleHash, native.particleHash, `${name}: the particles differ from the native reader's`);
    assert.equal(page_.vertices, native.vertices, name);
    assert.equal(page_.triangles, native.triangles, name);
    assert.equal(page_.meshHash, native.meshHash, `${name}: the mesh differs from the native one`);
    if (name === realFrame) {
      const drawn = await coverage(page);
      assert.ok(drawn.insideShare > 0.2, `${name}: the surface covers ${(100 * drawn.insideShare).toFixed(1)}% of its box`);
      await screenshot(page, 'web-viewer-real-frame.png');
    }
    console.log(`${name}: ${native.particles} particles, ${native.vertices} vertices, ${native.triangles} triangles, `
      + `mesh ${native.meshHash} in the page and natively`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('a damaged file names the reader\'s error and keeps the scene', async () => {
  const { page, errors } = await openViewer();
  const damaged = join(scratch, 'damaged.vtk');
  writeFileSync(damaged, '# vtk DataFile Version 3.0\nnot a particle file\nBINARY\nDATASET POLYDATA\nPOINTS 10 float\n');
  await (await page.$('#file')).uploadFile(damaged);
  await page.waitForFunction(() => !document.getElementById('error').hidden, { timeout: 30000 });
  const message = await page.$eval('#error', (box) => box.textContent);
  assert.match(message, /^Cannot read damaged\.vtk: damaged\.vtk: .+/);
  const source = await page.$eval('#source', (element) => element.textContent);
  assert.match(source, /^demo/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('a browser without WebGL2 says so on the page', async () => {
  const { page } = await openViewer({ withoutWebGL2: true });
  await page.waitForFunction(() => !document.getElementById('error').hidden, { timeout: 30000 });
  const message = await page.$eval('#error', (box) => box.textContent);
  assert.match(message, /no WebGL2/);
  await page.close();
});

// The web viewer in headless chromium (Debian's, software WebGL2), served
// from 127.0.0.1 by this test. The page's meshes for the demo and for a real
// frame opened through the file picker must equal, count for count and bit
// for bit, what the native build gives for the same inputs and camera
// (ViewerReference); the drawn picture must show the surface where its
// vertices project; frames must keep coming; no console error may appear; a
// damaged file and a browser without WebGL2 must say so on the page.
//
// Environment: KY_SCREENSHOTS, where to save the screenshots (not saved when
// unset), and the paths harness.mjs reads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  fromRoot, height, measureFrameRate, openViewer, particleData, referenceMesh, startBrowser, width,
} from './harness.mjs';

const screenshots = process.env.KY_SCREENSHOTS ? fromRoot(process.env.KY_SCREENSHOTS) : null;
const realFrame = 'dam_break_frame_23_24389_particles.bgeo';

let session, scratch;

before(async () => {
  session = await startBrowser();
  scratch = session.scratch;
});

after(async () => {
  await session?.close();
});

// Stops the animation at time 0 (the demo's own scene), waits for the mesh
// of that state to be built and drawn, and returns what the page built.
async function stillFrame(page) {
  return page.evaluate(async () => {
    const viewer = window.kyViewer;
    viewer.show.animate = false;
    document.getElementById('animate').checked = false;
    viewer.time = 0;
    const mesh = await viewer.nextMesh();
    while (viewer.latest === mesh && viewer.fresh)
      await new Promise((done) => requestAnimationFrame(done));
    return { ...mesh.stats, meshHash: mesh.meshHash, particleHash: mesh.particleHash };
  });
}

// Draws the current mesh, reads the picture back and compares it with the rectangle the mesh's
// triangles project to: inside it the surface must cover much of the
// picture, outside it nothing but background may be drawn.
async function coverage(page) {
  return page.evaluate(() => {
    const viewer = window.kyViewer;
    const gl = viewer.renderer.gl;
    viewer.draw();
    const w = gl.drawingBufferWidth, h = gl.drawingBufferHeight;
    const pixels = new Uint8Array(w * h * 4);
    gl.readPixels(0, 0, w, h, gl.RGBA, gl.UNSIGNED_BYTE, pixels);
    const { viewProjection: matrix, vertices, indices } = viewer.latest;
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

async function screenshot(page, name, { settleMilliseconds = 0 } = {}) {
  if (!screenshots)
    return;
  // The panel's frame rate is over the last second: let it cover frames of
  // the running scene only.
  await new Promise((done) => setTimeout(done, settleMilliseconds));
  await page.screenshot({ path: join(screenshots, name) });
}

test('the demo meshes as the native build does, draws the surface and keeps animating', async () => {
  const { page, errors } = await openViewer(session);
  const canvas = await page.evaluate(() => [window.kyViewer.canvas.width, window.kyViewer.canvas.height]);
  assert.deepEqual(canvas, [width, height]);

  const rate = await measureFrameRate(page);
  await screenshot(page, 'web-viewer-demo.png', { settleMilliseconds: 2500 });

  const page_ = await stillFrame(page);
  const native = referenceMesh('demo', { repeats: 5 });
  assert.equal(page_.particles, native.particles);
  assert.equal(page_.particleHash, native.particleHash, 'the demo scene differs from the native one');
  assert.equal(page_.vertices, native.vertices);
  assert.equal(page_.triangles, native.triangles);
  assert.equal(page_.meshHash, native.meshHash, 'the page\'s mesh differs from the native one');
  console.log(`demo at ${width}x${height}: ${rate.framesPerSecond.toFixed(1)} frames/s mesh and draw; per frame `
    + `buildMesh ${rate.buildMilliseconds.toFixed(1)} ms (native ${native.buildMilliseconds.toFixed(1)} ms), `
    + `the whole mesh call ${rate.meshCallMilliseconds.toFixed(1)} ms; drawing alone `
    + `${rate.drawFramesPerSecond.toFixed(1)} frames/s; ${native.vertices} vertices, ${native.triangles} triangles, `
    + `mesh ${native.meshHash}`);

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
  const { page, errors } = await openViewer(session);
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
    const native = referenceMesh(file);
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
  const { page, errors } = await openViewer(session);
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
  const { page } = await openViewer(session, { withoutWebGL2: true });
  await page.waitForFunction(() => !document.getElementById('error').hidden, { timeout: 30000 });
  const message = await page.$eval('#error', (box) => box.textContent);
  assert.match(message, /no WebGL2/);
  await page.close();
});

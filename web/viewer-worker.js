// The meshing half of the page, in a Web Worker. It owns the WebAssembly
// module (the library, KyHost's readers and the viewer's session) and answers
// the page's messages in the order they come. Meshing off the page's thread
// lets the page draw one mesh while the next is built, so a frame costs the
// longer of the two instead of their sum. The library itself is used as any
// host uses it: one particle surface, called from this one thread.
//
// Messages in: viewport, demo, file, mesh (see handle below).
// Messages out: ready, loaded, loadFailed, mesh, failure.
import createViewerModule from './kyviewer.js';

const ready = createViewerModule();

// Buffers the page handed back once it drew their mesh. New memory is
// costly to touch (on the machines measured, filling a fresh megabyte took
// longer than meshing a small frame), so each mesh is copied into a buffer
// of an earlier one when one is large enough.
const spareBuffers = [];
const maxSpareBuffers = 8;

function takeBuffer(bytes) {
  let best = -1;
  for (let k = 0; k < spareBuffers.length; ++k)
    if (spareBuffers[k].byteLength >= bytes && (best < 0 || spareBuffers[k].byteLength < spareBuffers[best].byteLength))
      best = k;
  if (best >= 0)
    return spareBuffers.splice(best, 1)[0];
  // Room to grow, so that the next meshes of an animation fit too.
  return new ArrayBuffer(Math.ceil(bytes * 1.25 / 4096) * 4096);
}

function keepBuffers(buffers) {
  spareBuffers.push(...buffers);
  spareBuffers.sort((a, b) => b.byteLength - a.byteLength);
  spareBuffers.length = Math.min(spareBuffers.length, maxSpareBuffers);
}

// A copy of length elements of the module's memory from pointer (bytes).
function copyOut(heap, pointer, length) {
  const first = pointer / heap.BYTES_PER_ELEMENT;
  const copy = new heap.constructor(takeBuffer(length * heap.BYTES_PER_ELEMENT), 0, length);
  copy.set(heap.subarray(first, first + length));
  return copy;
}

// Eye, target, field of view, near and far: the session's camera.
function camera(m) {
  const first = m._viewerCamera() / 8;
  return Array.from(m.HEAPF64.subarray(first, first + 9));
}

// Cell size (viewport units), particle radius (world units) and depth blur
// passes chosen from the data for the current camera.
function defaults(m) {
  const first = m._viewerDefaults() / 8;
  return Array.from(m.HEAPF64.subarray(first, first + 3));
}

function loaded(m, description) {
  postMessage({ kind: 'loaded', description, isDemo: m._viewerIsDemo(), camera: camera(m), defaults: defaults(m) });
}

function loadFile(m, name, bytes) {
  const folder = '/dropped';
  if (!m.FS.analyzePath(folder).exists)
    m.FS.mkdir(folder);
  m.FS.chdir(folder);
  m.FS.writeFile(name, bytes);
  const read = m.ccall('viewerLoadFile', 'boolean', ['string'], [name]);
  m.FS.unlink(name);
  if (read)
    loaded(m, `${name}: ${m.UTF8ToString(m._viewerFormat())}`);
  else
    postMessage({ kind: 'loadFailed', name, message: m.UTF8ToString(m._viewerError()) });
}

// One mesh for the page's state. The arrays are copied out of the module's
// memory (the next build reuses it) and handed over without another copy.
function mesh(m, request) {
  const received = performance.now();
  keepBuffers(request.spareBuffers);
  if (request.camera)
    m._viewerSetCamera(...request.camera);
  m._viewerSetOptions(...request.options);
  m._viewerSetTime(request.time);
  const start = performance.now();
  const meshed = m._viewerMesh();
  // The whole per-frame call: parameters, buildMesh and orientation.
  const meshCallMilliseconds = performance.now() - start;
  if (!meshed) {
    postMessage({ kind: 'failure', message: `buildMesh failed: ${m.UTF8ToString(m._viewerError())}` });
    return;
  }
  const vertexCount = m._viewerVertexCount(), triangleCount = m._viewerTriangleCount();
  const particleCount = m._viewerParticleCount();
  const reply = {
    kind: 'mesh',
    id: request.id,
    vertices: copyOut(m.HEAPF32, m._viewerVertices(), vertexCount * 3),
    normals: copyOut(m.HEAPF32, m._viewerNormals(), vertexCount * 3),
    indices: copyOut(m.HEAPU32, m._viewerIndices(), triangleCount * 3),
    // The matrix this mesh was built for, and the eye it faces.
    viewProjection: m.HEAPF32.slice(m._viewerViewProjection() / 4, m._viewerViewProjection() / 4 + 16),
    eye: camera(m).slice(0, 3),
    points: request.points ? copyOut(m.HEAPF32, m._viewerParticles(), particleCount * 3) : null,
    stats: {
      particles: particleCount,
      vertices: vertexCount,
      triangles: triangleCount,
      buildMilliseconds: m._viewerBuildMilliseconds(),
      meshCallMilliseconds,
      choice: m.UTF8ToString(m._viewerChoice()),
    },
  };
  if (request.defaults)
    reply.defaults = defaults(m);
  if (request.hashes) {
    reply.meshHash = m.UTF8ToString(m._viewerMeshHash());
    reply.particleHash = m.UTF8ToString(m._viewerParticleHash());
  }
  const transfer = [reply.vertices.buffer, reply.normals.buffer, reply.indices.buffer];
  if (reply.points)
    transfer.push(reply.points.buffer);
  // The worker's whole time for this mesh, copies included.
  reply.stats.workerMilliseconds = performance.now() - received;
  postMessage(reply, transfer);
}

function handle(m, message) {
  switch (message.kind) {
  case 'viewport':
    m._viewerSetViewport(message.width, message.height);
    return;
  case 'demo':
    if (m._viewerLoadDemo())
      loaded(m, 'demo: dam break, animated (a slosh)');
    else
      postMessage({ kind: 'failure', message: `The demo could not be made: ${m.UTF8ToString(m._viewerError())}` });
    return;
  case 'file':
    loadFile(m, message.name, message.bytes);
    return;
  case 'mesh':
    mesh(m, message);
    return;
  default:
    postMessage({ kind: 'failure', message: `The meshing worker got an unknown message: ${message.kind}` });
  }
}

// Messages that come while the module is still loading wait for it, in order.
let queue = ready.then((m) => {
  postMessage({ kind: 'ready', extensions: m.UTF8ToString(m._viewerSupportedExtensions()) });
  return m;
});
self.onmessage = (event) => {
  queue = queue.then((m) => {
    try {
      handle(m, event.data);
    } catch (failure) {
      postMessage({ kind: 'failure', message: failure.message });
    }
    return m;
  });
};
queue.catch((failure) => postMessage({ kind: 'failure', message: `The meshing module could not start: ${failure.message}` }));

// The page: keeps an orbit camera, draws with WebGL2, and hands the meshing
// to a Web Worker (viewer-worker.js), which owns the WebAssembly module. On
// every frame in which the camera, the particles or a parameter changed, the
// worker builds a new mesh (kyhost::meshFrame, as every host builds it)
// while the page draws the one before, so a frame costs the longer of
// meshing and drawing, not their sum. The mesh arrives in world space with
// every normal towards the viewer, so one headlight lights it.

const $ = (id) => document.getElementById(id);

function showError(message) {
  const box = $('error');
  box.textContent = message;
  box.hidden = false;
  console.warn(message);
}

function clearError() {
  $('error').hidden = true;
}

// ---- WebGL2 drawing -------------------------------------------------------

const meshVertexShader = `#version 300 es
uniform mat4 viewProjection;
in vec3 position;
in vec3 normal;
out vec3 worldPosition;
out vec3 worldNormal;
void main() {
  worldPosition = position;
  worldNormal = normal;
  gl_Position = viewProjection * vec4(position, 1.0);
}`;

const meshFragmentShader = `#version 300 es
precision highp float;
uniform vec3 eye;
uniform int normalColours;
uniform vec3 baseColour;
in vec3 worldPosition;
in vec3 worldNormal;
out vec4 colour;
void main() {
  vec3 n = normalize(worldNormal);
  if (normalColours == 1) {
    colour = vec4(n * 0.5 + 0.5, 1.0);
    return;
  }
  vec3 toEye = normalize(eye - worldPosition);
  vec3 sky = normalize(vec3(0.3, 1.0, 0.2));
  float diffuse = 0.65 * max(dot(n, toEye), 0.0) + 0.35 * max(dot(n, sky), 0.0);
  float specular = pow(max(dot(reflect(-sky, n), toEye), 0.0), 40.0) * 0.35;
  colour = vec4(baseColour * (0.18 + 0.82 * diffuse) + vec3(specular), 1.0);
}`;

const pointVertexShader = `#version 300 es
uniform mat4 viewProjection;
in vec3 position;
void main() {
  gl_Position = viewProjection * vec4(position, 1.0);
  gl_PointSize = 2.0;
}`;

const pointFragmentShader = `#version 300 es
precision mediump float;
out vec4 colour;
void main() { colour = vec4(0.95, 0.75, 0.3, 1.0); }`;

const lineFragmentShader = `#version 300 es
precision mediump float;
out vec4 colour;
void main() { colour = vec4(0.05, 0.1, 0.2, 1.0); }`;

function compile(gl, vertexSource, fragmentSource) {
  const program = gl.createProgram();
  for (const [type, source] of [[gl.VERTEX_SHADER, vertexSource], [gl.FRAGMENT_SHADER, fragmentSource]]) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS))
      throw new Error(`shader: ${gl.getShaderInfoLog(shader)}`);
    gl.attachShader(program, shader);
  }
  gl.bindAttribLocation(program, 0, 'position');
  gl.bindAttribLocation(program, 1, 'normal');
  gl.linkProgram(program);
  if (!gl.getProgramParameter(program, gl.LINK_STATUS))
    throw new Error(`shader program: ${gl.getProgramInfoLog(program)}`);
  const uniforms = {};
  for (let k = 0; k < gl.getProgramParameter(program, gl.ACTIVE_UNIFORMS); ++k) {
    const name = gl.getActiveUniform(program, k).name;
    uniforms[name] = gl.getUniformLocation(program, name);
  }
  return { program, uniforms };
}

class Renderer {
  constructor(gl) {
    this.gl = gl;
    this.mesh = compile(gl, meshVertexShader, meshFragmentShader);
    this.points = compile(gl, pointVertexShader, pointFragmentShader);
    this.lines = compile(gl, pointVertexShader, lineFragmentShader);
    this.meshArrays = gl.createVertexArray();
    this.vertexBuffer = gl.createBuffer();
    this.normalBuffer = gl.createBuffer();
    this.indexBuffer = gl.createBuffer();
    this.lineIndexBuffer = gl.createBuffer();
    gl.bindVertexArray(this.meshArrays);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.vertexBuffer);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 3, gl.FLOAT, false, 0, 0);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.normalBuffer);
    gl.enableVertexAttribArray(1);
    gl.vertexAttribPointer(1, 3, gl.FLOAT, false, 0, 0);
    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, this.indexBuffer);
    this.lineArrays = gl.createVertexArray();
    gl.bindVertexArray(this.lineArrays);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.vertexBuffer);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 3, gl.FLOAT, false, 0, 0);
    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, this.lineIndexBuffer);
    this.pointArrays = gl.createVertexArray();
    this.pointBuffer = gl.createBuffer();
    gl.bindVertexArray(this.pointArrays);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.pointBuffer);
    gl.enableVertexAttribArray(0);
    gl.vertexAttribPointer(0, 3, gl.FLOAT, false, 0, 0);
    gl.bindVertexArray(null);
    this.indexCount = 0;
    this.lineIndexCount = 0;
    this.pointCount = 0;
    this.capacities = new Map(); // bytes each buffer holds
  }

  // Writes data at the start of the bound buffer, which grows with room to
  // spare when the data doesn't fit: a buffer of a new size every frame
  // costs the software renderer fresh memory each time.
  fill(target, buffer, data) {
    const gl = this.gl;
    const capacity = this.capacities.get(buffer) ?? 0;
    if (data.byteLength > capacity) {
      const bytes = Math.ceil(data.byteLength * 1.25 / 4096) * 4096;
      gl.bufferData(target, bytes, gl.DYNAMIC_DRAW);
      this.capacities.set(buffer, bytes);
    }
    gl.bufferSubData(target, 0, data);
  }

  uploadMesh(vertices, normals, indices, withLines) {
    const gl = this.gl;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.vertexBuffer);
    this.fill(gl.ARRAY_BUFFER, this.vertexBuffer, vertices);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.normalBuffer);
    this.fill(gl.ARRAY_BUFFER, this.normalBuffer, normals);
    gl.bindVertexArray(this.meshArrays);
    this.fill(gl.ELEMENT_ARRAY_BUFFER, this.indexBuffer, indices);
    this.indexCount = indices.length;
    this.lineIndexCount = 0;
    if (withLines) {
      // Each triangle's three edges; shared edges are drawn twice.
      const lines = new Uint32Array(indices.length * 2);
      for (let t = 0, l = 0; t < indices.length; t += 3, l += 6) {
        const a = indices[t], b = indices[t + 1], c = indices[t + 2];
        lines[l] = a; lines[l + 1] = b; lines[l + 2] = b; lines[l + 3] = c; lines[l + 4] = c; lines[l + 5] = a;
      }
      gl.bindVertexArray(this.lineArrays);
      this.fill(gl.ELEMENT_ARRAY_BUFFER, this.lineIndexBuffer, lines);
      this.lineIndexCount = lines.length;
    }
    gl.bindVertexArray(null);
  }

  uploadPoints(positions) {
    const gl = this.gl;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.pointBuffer);
    this.fill(gl.ARRAY_BUFFER, this.pointBuffer, positions);
    this.pointCount = positions.length / 3;
  }

  draw(width, height, viewProjection, eye, show) {
    const gl = this.gl;
    gl.viewport(0, 0, width, height);
    gl.clearColor(0.125, 0.14, 0.17, 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    gl.enable(gl.DEPTH_TEST);
    if (show.surface && this.indexCount > 0) {
      gl.useProgram(this.mesh.program);
      gl.uniformMatrix4fv(this.mesh.uniforms.viewProjection, false, viewProjection);
      gl.uniform3fv(this.mesh.uniforms.eye, eye);
      gl.uniform1i(this.mesh.uniforms.normalColours, show.normalColours ? 1 : 0);
      gl.uniform3f(this.mesh.uniforms.baseColour, 0.3, 0.55, 0.85);
      gl.bindVertexArray(this.meshArrays);
      gl.enable(gl.POLYGON_OFFSET_FILL);
      gl.polygonOffset(1, 1);
      gl.drawElements(gl.TRIANGLES, this.indexCount, gl.UNSIGNED_INT, 0);
      gl.disable(gl.POLYGON_OFFSET_FILL);
    }
    if (show.wireframe && this.lineIndexCount > 0) {
      gl.useProgram(this.lines.program);
      gl.uniformMatrix4fv(this.lines.uniforms.viewProjection, false, viewProjection);
      gl.bindVertexArray(this.lineArrays);
      gl.drawElements(gl.LINES, this.lineIndexCount, gl.UNSIGNED_INT, 0);
    }
    if (show.points && this.pointCount > 0) {
      gl.useProgram(this.points.program);
      gl.uniformMatrix4fv(this.points.uniforms.viewProjection, false, viewProjection);
      gl.bindVertexArray(this.pointArrays);
      gl.drawArrays(gl.POINTS, 0, this.pointCount);
    }
    gl.bindVertexArray(null);
  }
}

// ---- orbit camera ---------------------------------------------------------

// Yaw and pitch around the target, and a distance; near and far planes keep
// their ratio to the distance the view was framed at.
class OrbitCamera {
  constructor(lookAt) {
    const [ex, ey, ez, tx, ty, tz, fov, near, far] = lookAt;
    this.target = [tx, ty, tz];
    const offset = [ex - tx, ey - ty, ez - tz];
    this.distance = Math.hypot(...offset);
    this.yaw = Math.atan2(offset[0], offset[2]);
    this.pitch = Math.asin(offset[1] / this.distance);
    this.fov = fov;
    this.nearPerDistance = near / this.distance;
    this.farPerDistance = far / this.distance;
  }

  eye() {
    const c = Math.cos(this.pitch);
    return [this.target[0] + this.distance * c * Math.sin(this.yaw),
      this.target[1] + this.distance * Math.sin(this.pitch),
      this.target[2] + this.distance * c * Math.cos(this.yaw)];
  }

  orbit(dx, dy) {
    this.yaw -= dx * 0.008;
    this.pitch = Math.min(1.5, Math.max(-1.5, this.pitch + dy * 0.008));
  }

  // dx, dy in pixels; the target moves in the screen's plane.
  pan(dx, dy, viewportHeight) {
    const scale = 2 * this.distance * Math.tan(this.fov * Math.PI / 360) / viewportHeight;
    const right = [Math.cos(this.yaw), 0, -Math.sin(this.yaw)];
    const up = [-Math.sin(this.pitch) * Math.sin(this.yaw), Math.cos(this.pitch),
      -Math.sin(this.pitch) * Math.cos(this.yaw)];
    for (let k = 0; k < 3; ++k)
      this.target[k] += (-dx * right[k] + dy * up[k]) * scale;
  }

  zoom(steps) {
    this.distance *= Math.pow(1.0015, steps);
  }

  lookAt() {
    return [...this.eye(), ...this.target, this.fov, this.distance * this.nearPerDistance,
      this.distance * this.farPerDistance];
  }
}

// ---- the viewer -------------------------------------------------------------

// The options as the worker passes them on: a negative value leaves the
// parameter to the data (cell size, radius, depth blur) or the library
// (smoothing, levels).
function optionArguments(o) {
  const value = (v) => (v === undefined ? -1 : v);
  return [value(o.cellSize), value(o.radius), value(o.depthBlur), value(o.smoothing), value(o.levels)];
}

// The buffers a mesh from the worker brought.
function meshBuffers(mesh) {
  const arrays = [mesh.vertices, mesh.normals, mesh.indices, mesh.points];
  return arrays.filter((array) => array !== null).map((array) => array.buffer);
}

class Viewer {
  constructor(worker, canvas, gl) {
    this.worker = worker;
    this.canvas = canvas;
    this.renderer = new Renderer(gl);
    this.frames = 0;        // meshes drawn
    this.requests = 0;      // meshes asked for
    this.waiting = null;    // the id of the mesh being built, if any
    this.latest = null;     // the last mesh that arrived
    this.spareBuffers = []; // arrays of meshes drawn, for the worker to reuse
    this.fresh = false;     // latest is not drawn yet
    this.meshWaiters = [];  // promises for the next meshes (nextMesh)
    this.frameTimes = [];
    this.time = 0;          // seconds of the demo's animation
    this.lastAnimated = null;
    this.camera = null;
    this.cameraChanged = false;
    this.isDemo = false;
    this.dirty = true;
    this.wantDefaults = false;
    this.options = {};
    this.show = { surface: true, points: false, wireframe: false, normalColours: false, animate: true };
    worker.onmessage = (event) => this.receive(event.data);
    worker.onerror = (event) => showError(`The meshing worker failed: ${event.message ?? 'it could not start'}`);
    this.resize();
  }

  resize() {
    const ratio = 1; // viewport units are CSS pixels, as the figures are quoted
    const width = Math.max(1, Math.round(this.canvas.clientWidth * ratio));
    const height = Math.max(1, Math.round(this.canvas.clientHeight * ratio));
    if (width === this.canvas.width && height === this.canvas.height && this.sized)
      return;
    this.canvas.width = width;
    this.canvas.height = height;
    this.sized = true;
    this.worker.postMessage({ kind: 'viewport', width, height });
    this.dirty = true;
  }

  receive(message) {
    switch (message.kind) {
    case 'ready':
      $('file').accept = `${message.extensions.replace(/ /g, '')},.gz`;
      return;
    case 'loaded':
      clearError();
      $('source').textContent = message.description;
      this.isDemo = message.isDemo;
      this.camera = new OrbitCamera(message.camera);
      this.cameraChanged = false;
      this.time = 0;
      this.options = {};
      this.setSliders(message.defaults);
      this.dirty = true;
      return;
    case 'loadFailed':
      showError(`Cannot read ${message.name}: ${message.message}`);
      return;
    case 'mesh':
      this.waiting = null;
      if (this.latest !== null)
        this.spareBuffers.push(...meshBuffers(this.latest));
      if (message.defaults)
        this.setSliders(message.defaults);
      this.latest = message;
      this.fresh = true;
      this.meshWaiters = this.meshWaiters.filter((waiter) => {
        if (message.id < waiter.firstId)
          return true;
        waiter.resolve(message);
        return false;
      });
      // Keep the worker busy: the next mesh is built while this one is drawn.
      this.requestMesh();
      return;
    case 'failure':
      this.waiting = null;
      showError(message.message);
      return;
    default:
      showError(`Unknown message from the meshing worker: ${message.kind}`);
    }
  }

  loadDemo() {
    this.worker.postMessage({ kind: 'demo' });
  }

  loadFile(name, bytes) {
    this.worker.postMessage({ kind: 'file', name, bytes }, [bytes.buffer]);
  }

  // Sliders show the values chosen from the data for the current view;
  // until one is moved, its parameter follows the data as the camera moves.
  resetOptions() {
    this.options = {};
    this.wantDefaults = true;
    this.dirty = true;
  }

  setSliders([cellSize, radius, depthBlur]) {
    const radiusSlider = $('radius');
    radiusSlider.min = radius / 4;
    radiusSlider.max = radius * 4;
    radiusSlider.step = radius / 100;
    this.setSlider('cell-size', cellSize, (v) => v.toFixed(2));
    this.setSlider('radius', radius, (v) => v.toPrecision(3));
    this.setSlider('depth-blur', depthBlur, String);
    this.setSlider('smoothing', 2, String);
    this.setSlider('levels', 1, String);
  }

  setSlider(id, value, format) {
    $(id).value = value;
    $(`${id}-value`).textContent = format(Number($(id).value));
  }

  setOption(option, value) {
    this.options[option] = value;
    this.dirty = true;
  }

  animating() {
    return this.show.animate && this.isDemo;
  }

  // Asks for the mesh of the current state, unless one is being built or
  // nothing changed.
  requestMesh() {
    if (this.waiting !== null || this.camera === null)
      return;
    const now = performance.now();
    if (this.animating()) {
      if (this.lastAnimated !== null)
        this.time += Math.min((now - this.lastAnimated) / 1000, 0.1);
      this.lastAnimated = now;
      this.dirty = true;
    } else {
      this.lastAnimated = null;
    }
    if (!this.dirty && !this.cameraChanged)
      return;
    this.dirty = false;
    this.requests += 1;
    const request = {
      kind: 'mesh', id: this.requests, time: this.time, options: optionArguments(this.options),
      points: this.show.points, hashes: this.meshWaiters.length > 0, defaults: this.wantDefaults,
    };
    this.wantDefaults = false;
    // The camera goes only when the user moved it, so a loaded scene is
    // meshed with exactly the camera the session framed it with.
    if (this.cameraChanged) {
      request.camera = this.camera.lookAt();
      this.cameraChanged = false;
    }
    request.spareBuffers = this.spareBuffers;
    this.spareBuffers = [];
    this.waiting = request.id;
    this.worker.postMessage(request, request.spareBuffers);
  }

  // The next mesh asked for from now on, with its hashes: for scripted
  // checks (the browser test) and the console.
  nextMesh() {
    return new Promise((resolve) => {
      this.meshWaiters.push({ firstId: this.requests + 1, resolve });
      this.dirty = true;
      this.requestMesh();
    });
  }

  frame(timestamp) {
    this.resize();
    this.requestMesh();
    if (!this.fresh)
      return;
    this.fresh = false;
    const mesh = this.latest;
    this.renderer.uploadMesh(mesh.vertices, mesh.normals, mesh.indices, this.show.wireframe);
    if (mesh.points)
      this.renderer.uploadPoints(mesh.points);
    this.draw();
    this.frames += 1;
    this.showStats(mesh.stats);
    this.frameTimes.push(timestamp);
    while (this.frameTimes.length > 1 && timestamp - this.frameTimes[0] > 1000)
      this.frameTimes.shift();
    const span = this.frameTimes.length > 1 ? timestamp - this.frameTimes[0] : 0;
    this.fps = span > 0 ? (this.frameTimes.length - 1) * 1000 / span : 0;
    $('fps').textContent = this.fps.toFixed(1);
    $('frames').textContent = String(this.frames);
  }

  showStats(stats) {
    $('particles').textContent = stats.particles.toLocaleString('en');
    $('vertices').textContent = stats.vertices.toLocaleString('en');
    $('triangles').textContent = stats.triangles.toLocaleString('en');
    $('build-time').textContent = `${stats.buildMilliseconds.toFixed(1)} ms`;
    $('choice').textContent = stats.choice;
  }

  // Draws the last mesh with the matrix it was built for.
  draw() {
    if (this.latest === null)
      return;
    this.renderer.draw(this.canvas.width, this.canvas.height, this.latest.viewProjection, this.latest.eye, this.show);
  }

  run() {
    const step = (timestamp) => {
      try {
        this.frame(timestamp);
      } catch (failure) {
        showError(`Drawing failed: ${failure.message}`);
      }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  }
}

function bindControls(viewer) {
  const canvas = viewer.canvas;
  let drag = null;
  canvas.addEventListener('contextmenu', (event) => event.preventDefault());
  canvas.addEventListener('pointerdown', (event) => {
    drag = { x: event.clientX, y: event.clientY, pan: event.button !== 0 || event.shiftKey };
    canvas.setPointerCapture(event.pointerId);
  });
  canvas.addEventListener('pointermove', (event) => {
    if (!drag || !viewer.camera)
      return;
    const dx = event.clientX - drag.x, dy = event.clientY - drag.y;
    drag.x = event.clientX;
    drag.y = event.clientY;
    if (drag.pan)
      viewer.camera.pan(dx, dy, canvas.clientHeight);
    else
      viewer.camera.orbit(dx, dy);
    viewer.cameraChanged = true;
  });
  canvas.addEventListener('pointerup', () => { drag = null; });
  canvas.addEventListener('wheel', (event) => {
    event.preventDefault();
    if (!viewer.camera)
      return;
    viewer.camera.zoom(event.deltaY);
    viewer.cameraChanged = true;
  }, { passive: false });

  const sliders = [['cell-size', 'cellSize', (v) => v.toFixed(2)], ['radius', 'radius', (v) => v.toPrecision(3)],
    ['depth-blur', 'depthBlur', String], ['smoothing', 'smoothing', String], ['levels', 'levels', String]];
  for (const [id, option, format] of sliders) {
    $(id).addEventListener('input', () => {
      const value = Number($(id).value);
      $(`${id}-value`).textContent = format(value);
      viewer.setOption(option, value);
    });
  }
  $('reset').addEventListener('click', () => viewer.resetOptions());
  for (const [id, key] of [['animate', 'animate'], ['points', 'points'], ['wireframe', 'wireframe'],
    ['normal-colours', 'normalColours']]) {
    $(id).addEventListener('change', () => {
      viewer.show[key] = $(id).checked;
      viewer.dirty = true;
    });
  }
  $('demo').addEventListener('click', () => viewer.loadDemo());

  const open = async (file) => {
    const bytes = new Uint8Array(await file.arrayBuffer());
    viewer.loadFile(file.name, bytes);
  };
  $('file').addEventListener('change', () => {
    if ($('file').files.length > 0)
      open($('file').files[0]).catch((failure) => showError(`Cannot read ${$('file').files[0].name}: ${failure.message}`));
  });
  const hint = $('drop-hint');
  window.addEventListener('dragover', (event) => {
    event.preventDefault();
    hint.hidden = false;
  });
  window.addEventListener('dragleave', () => { hint.hidden = true; });
  window.addEventListener('drop', (event) => {
    event.preventDefault();
    hint.hidden = true;
    const file = event.dataTransfer.files[0];
    if (file)
      open(file).catch((failure) => showError(`Cannot read ${file.name}: ${failure.message}`));
  });
}

function start() {
  const canvas = $('view');
  // No multisampling: on a software renderer it costs more than the meshing.
  const gl = canvas.getContext('webgl2', { antialias: false });
  if (!gl) {
    showError('This browser offers no WebGL2, which the viewer needs to draw the mesh. '
      + 'Try a current Chrome, Firefox or Safari, or turn on hardware acceleration.');
    $('source').textContent = 'no WebGL2';
    return;
  }
  const worker = new Worker(new URL('./viewer-worker.js', import.meta.url), { type: 'module' });
  const viewer = new Viewer(worker, canvas, gl);
  bindControls(viewer);
  viewer.loadDemo();
  // For scripted checks (the browser test) and the console.
  window.kyViewer = viewer;
  viewer.run();
}

try {
  start();
} catch (failure) {
  showError(`The viewer could not start: ${failure.message}`);
}

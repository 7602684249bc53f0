// The page: loads the WebAssembly module, keeps an orbit camera, and on every
// frame in which the camera, the particles or a parameter changed asks the
// module for a new mesh (kyhost::meshFrame, as every host builds it), uploads
// it and draws it with WebGL2. The mesh arrives in world space with every
// normal towards the viewer, so one headlight lights it.
import createViewerModule from './kyviewer.js';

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
  }

  uploadMesh(vertices, normals, indices, withLines) {
    const gl = this.gl;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.vertexBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, vertices, gl.DYNAMIC_DRAW);
    gl.bindBuffer(gl.ARRAY_BUFFER, this.normalBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, normals, gl.DYNAMIC_DRAW);
    gl.bindVertexArray(this.meshArrays);
    gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, indices, gl.DYNAMIC_DRAW);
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
      gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, lines, gl.DYNAMIC_DRAW);
      this.lineIndexCount = lines.length;
    }
    gl.bindVertexArray(null);
  }

  uploadPoints(positions) {
    const gl = this.gl;
    gl.bindBuffer(gl.ARRAY_BUFFER, this.pointBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, positions, gl.DYNAMIC_DRAW);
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

class Viewer {
  constructor(module, canvas, gl) {
    this.module = module;
    this.canvas = canvas;
    this.renderer = new Renderer(gl);
    this.call = (name, returns, types, args) => module.ccall(name, returns, types, args);
    this.frames = 0;
    this.meshedFrames = 0;
    this.frameTimes = [];
    this.time = 0;
    this.lastTimestamp = null;
    this.cameraChanged = false;
    this.dirty = true;
    this.options = {};
    this.show = { surface: true, points: false, wireframe: false, normalColours: false, animate: true };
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
    this.call('viewerSetViewport', null, ['number', 'number'], [width, height]);
    this.dirty = true;
  }

  adoptCamera() {
    const pointer = this.module._viewerCamera() / 8;
    this.camera = new OrbitCamera(Array.from(this.module.HEAPF64.subarray(pointer, pointer + 9)));
  }

  loadDemo() {
    this.call('viewerLoadDemo', 'boolean', [], []);
    this.time = 0;
    this.afterLoad('demo: dam break, animated (a slosh)');
  }

  loadFile(name, bytes) {
    const folder = '/dropped';
    const fs = this.module.FS;
    if (!fs.analyzePath(folder).exists)
      fs.mkdir(folder);
    fs.chdir(folder);
    fs.writeFile(name, bytes);
    const loaded = this.call('viewerLoadFile', 'boolean', ['string'], [name]);
    fs.unlink(name);
    if (!loaded) {
      showError(`Cannot read ${name}: ${this.module.UTF8ToString(this.module._viewerError())}`);
      return false;
    }
    this.afterLoad(`${name}: ${this.module.UTF8ToString(this.module._viewerFormat())}`);
    return true;
  }

  afterLoad(description) {
    clearError();
    $('source').textContent = description;
    this.adoptCamera();
    this.cameraChanged = false;
    this.resetOptions();
  }

  // Sliders start at the values chosen from the data for the current view;
  // until one is moved, its parameter follows the data as the camera moves.
  resetOptions() {
    this.options = {};
    this.sendOptions();
    const pointer = this.module._viewerDefaults() / 8;
    const [cellSize, radius, depthBlur] = this.module.HEAPF64.subarray(pointer, pointer + 3);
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

  sendOptions() {
    const o = this.options;
    const value = (v) => (v === undefined ? -1 : v);
    this.call('viewerSetOptions', null, ['number', 'number', 'number', 'number', 'number'],
      [value(o.cellSize), value(o.radius), value(o.depthBlur), value(o.smoothing), value(o.levels)]);
    this.dirty = true;
  }

  // One mesh for the current state; the arrays are read in place.
  mesh() {
    const m = this.module;
    const start = performance.now();
    const meshed = m._viewerMesh();
    // The whole per-frame call: parameters, buildMesh and orientation.
    this.meshCallMilliseconds = performance.now() - start;
    if (!meshed) {
      showError(`buildMesh failed: ${m.UTF8ToString(m._viewerError())}`);
      return;
    }
    const vertexCount = m._viewerVertexCount(), triangleCount = m._viewerTriangleCount();
    const vertices = m.HEAPF32.subarray(m._viewerVertices() / 4, m._viewerVertices() / 4 + vertexCount * 3);
    const normals = m.HEAPF32.subarray(m._viewerNormals() / 4, m._viewerNormals() / 4 + vertexCount * 3);
    const indices = m.HEAPU32.subarray(m._viewerIndices() / 4, m._viewerIndices() / 4 + triangleCount * 3);
    this.renderer.uploadMesh(vertices, normals, indices, this.show.wireframe);
    const particleCount = m._viewerParticleCount();
    if (this.show.points)
      this.renderer.uploadPoints(m.HEAPF32.subarray(m._viewerParticles() / 4, m._viewerParticles() / 4 + particleCount * 3));
    this.meshedFrames += 1;
    this.stats = {
      particles: particleCount, vertices: vertexCount, triangles: triangleCount,
      buildMilliseconds: m._viewerBuildMilliseconds(),
    };
    $('particles').textContent = particleCount.toLocaleString('en');
    $('vertices').textContent = vertexCount.toLocaleString('en');
    $('triangles').textContent = triangleCount.toLocaleString('en');
    $('build-time').textContent = `${this.stats.buildMilliseconds.toFixed(1)} ms`;
    $('choice').textContent = m.UTF8ToString(m._viewerChoice());
  }

  frame(timestamp) {
    this.resize();
    const seconds = this.lastTimestamp === null ? 0 : (timestamp - this.lastTimestamp) / 1000;
    this.lastTimestamp = timestamp;
    if (this.show.animate && this.module._viewerIsDemo()) {
      this.time += Math.min(seconds, 0.1);
      this.module._viewerSetTime(this.time);
      this.dirty = true;
    }
    if (this.cameraChanged) {
      this.call('viewerSetCamera', null, Array(9).fill('number'), this.camera.lookAt());
      this.cameraChanged = false;
      this.dirty = true;
    }
    if (!this.dirty)
      return;
    this.dirty = false;
    this.mesh();
    this.draw();
    this.frames += 1;
    this.frameTimes.push(timestamp);
    while (this.frameTimes.length > 1 && timestamp - this.frameTimes[0] > 1000)
      this.frameTimes.shift();
    const span = this.frameTimes.length > 1 ? timestamp - this.frameTimes[0] : 0;
    this.fps = span > 0 ? (this.frameTimes.length - 1) * 1000 / span : 0;
    $('fps').textContent = this.fps.toFixed(1);
    $('frames').textContent = String(this.frames);
  }

  draw() {
    const m = this.module;
    const viewProjection = m.HEAPF32.subarray(m._viewerViewProjection() / 4, m._viewerViewProjection() / 4 + 16);
    this.renderer.draw(this.canvas.width, this.canvas.height, viewProjection, this.camera.eye(), this.show);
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
    if (!drag)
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
    viewer.camera.zoom(event.deltaY);
    viewer.cameraChanged = true;
  }, { passive: false });

  const sliders = [['cell-size', 'cellSize', (v) => v.toFixed(2)], ['radius', 'radius', (v) => v.toPrecision(3)],
    ['depth-blur', 'depthBlur', String], ['smoothing', 'smoothing', String], ['levels', 'levels', String]];
  for (const [id, option, format] of sliders) {
    $(id).addEventListener('input', () => {
      const value = Number($(id).value);
      viewer.options[option] = value;
      $(`${id}-value`).textContent = format(value);
      viewer.sendOptions();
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

async function start() {
  const canvas = $('view');
  // No multisampling: on a software renderer it costs more than the meshing.
  const gl = canvas.getContext('webgl2', { antialias: false });
  if (!gl) {
    showError('This browser offers no WebGL2, which the viewer needs to draw the mesh. '
      + 'Try a current Chrome, Firefox or Safari, or turn on hardware acceleration.');
    $('source').textContent = 'no WebGL2';
    return;
  }
  const module = await createViewerModule();
  const viewer = new Viewer(module, canvas, gl);
  $('file').accept = module.UTF8ToString(module._viewerSupportedExtensions()).replace(/ /g, '') + ',.gz';
  bindControls(viewer);
  viewer.loadDemo();
  // For scripted checks (the browser test) and the console.
  window.kyViewer = viewer;
  viewer.run();
}

start().catch((failure) => showError(`The viewer could not start: ${failure.message}`));

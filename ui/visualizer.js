// What every animated background shares: a frame loop capped at about 30 frames a second, the
// easing of energy and colours, and for shader backgrounds the WebGL set-up, the spectrum texture
// and the common uniforms.
"use strict";

// Helpers live on the classes: every page script shares one global scope.
class Visualizer {
  static COLOR_KEYS = ["c1", "c2", "c3", "sky", "base"];

  // Grey until the first cover arrives; channels 0..1.
  static greyColors() {
    return {
      c1: [0.4, 0.4, 0.4],
      c2: [0.4, 0.4, 0.4],
      c3: [0.4, 0.4, 0.4],
      sky: [0.05, 0.05, 0.05],
      base: [0.3, 0.3, 0.3],
    };
  }

  // Assigning a canvas's size clears its drawing buffer even when the size is unchanged, so a
  // restart would show an empty canvas until its first frame; only a real change is assigned.
  static sizeCanvas(canvas, width, height) {
    if (canvas.width !== width) canvas.width = width;
    if (canvas.height !== height) canvas.height = height;
  }

  constructor(canvas, options = {}) {
    this.canvas = canvas;
    this.frameMs = 1000 / (options.fps || 30);
    this.running = false;
    this.lastFrame = 0;
    this.energy = 0.3;
    this.targetEnergy = 0.3;
    this.energyBoost = 0;
    this.colors = Visualizer.greyColors();
    this.targetColors = Visualizer.greyColors();
    this.hasPalette = false;
    this.speed = 1;
    // Whether an animation frame is still due: a stop followed at once by a start reuses it, so
    // the loop never runs twice per display frame.
    this.framePending = false;
    this.loop = this.loop.bind(this);
    // The observer reports asynchronously, also once when observation begins, so a derived
    // background has finished its own set-up before its resize runs.
    this.sizeObserver = new ResizeObserver(() => this.resize());
    this.sizeObserver.observe(canvas);
  }

  setPalette(palette) {
    const toUnit = (rgb) => [rgb[0] / 255, rgb[1] / 255, rgb[2] / 255];
    this.targetColors = {
      c1: toUnit(palette.colors[0]),
      c2: toUnit(palette.colors[1]),
      c3: toUnit(palette.colors[2]),
      sky: toUnit(palette.sky),
      base: toUnit(palette.base),
    };
    if (!this.hasPalette) {
      // The first cover starts in its own colours rather than fading in from grey.
      for (const key of Visualizer.COLOR_KEYS) this.colors[key] = this.targetColors[key].slice();
      this.hasPalette = true;
    }
    this.energyBoost = 0.5;
  }

  setEnergy(value) {
    this.targetEnergy = value;
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.resize();
    this.lastFrame = performance.now();
    if (!this.framePending) {
      this.framePending = true;
      requestAnimationFrame(this.loop);
    }
  }

  stop() {
    this.running = false;
  }

  loop(now) {
    this.framePending = false;
    if (!this.running) return;
    this.framePending = true;
    requestAnimationFrame(this.loop);

    const elapsed = now - this.lastFrame;
    // 1 ms of slack so a 60 Hz display draws exactly every second frame.
    if (elapsed < this.frameMs - 1) return;
    this.lastFrame = now;
    // A stalled or suspended page must not make one giant step.
    const dt = Math.min(elapsed, 100) / 1000;

    this.energyBoost = Math.max(0, this.energyBoost - 0.35 * dt);
    const energyGoal = Math.min(1, this.targetEnergy + this.energyBoost);
    this.energy += (energyGoal - this.energy) * Math.min(1, 1.5 * dt);

    const k = Math.min(1, 0.9 * dt);
    for (const key of Visualizer.COLOR_KEYS) {
      const value = this.colors[key];
      const target = this.targetColors[key];
      for (let channel = 0; channel < 3; channel++) {
        value[channel] += (target[channel] - value[channel]) * k;
      }
    }

    // Easing follows real time; only the background's own motion follows the Motion speed.
    audioFeed.update(dt, now);
    this.draw(dt * this.speed, now);
  }

  resize() {}

  draw(dt, now) {}
}

const FULLSCREEN_VERTEX = `
attribute vec2 a_pos;
void main() {
  gl_Position = vec4(a_pos, 0.0, 1.0);
}
`;

class ShaderVisualizer extends Visualizer {
  static COMMON_UNIFORMS = [
    "u_res",
    "u_time",
    "u_energy",
    "u_c1",
    "u_c2",
    "u_c3",
    "u_sky",
    "u_base",
    "u_spectrum",
    "u_audio",
    "u_beat",
  ];

  static compileShader(gl, type, source) {
    const shader = gl.createShader(type);
    gl.shaderSource(shader, source);
    gl.compileShader(shader);
    if (!gl.getShaderParameter(shader, gl.COMPILE_STATUS)) {
      throw new Error(gl.getShaderInfoLog(shader));
    }
    return shader;
  }

  // The value wrapped into [0, period).
  static wrap(value, period) {
    const wrapped = value % period;
    return wrapped < 0 ? wrapped + period : wrapped;
  }

  // options: scale, fps, and timePeriod, the period on which the shader's use of u_time repeats
  // (none unless given). The script keeps `time` in double precision and hands the shader the
  // time wrapped onto that period: a 32-bit float would lose its fractions within days.
  constructor(canvas, fragmentSource, ownUniforms = [], options = {}) {
    super(canvas, options);
    this.scale = options.scale || 0.5;
    this.timePeriod = options.timePeriod || null;
    this.time = Math.random() * 1000;
    this.texels = new Uint8Array(AUDIO_BANDS);
    this.fragmentSource = fragmentSource;
    this.ownUniforms = ownUniforms;
    this.gl = null;
    this.program = null;
    this.uniforms = {};
    this.contextLost = false;
    try {
      this.setUpWebGL();
    } catch (error) {
      // A background that could not be created stays inert, also toward size changes.
      this.sizeObserver.disconnect();
      this.gl = null;
      throw error;
    }
    // A GPU reset or a driver update takes the context and everything made on it. Preventing the
    // loss's default lets the browser bring the context back; then everything is made again.
    canvas.addEventListener("webglcontextlost", (event) => {
      event.preventDefault();
      this.contextLost = true;
    });
    canvas.addEventListener("webglcontextrestored", () => this.restoreWebGL());
  }

  restoreWebGL() {
    try {
      this.setUpWebGL();
      this.contextLost = false;
      this.resize();
    } catch (error) {
      // Lost again while being set up: the next restore tries again.
      console.warn("WebGL context not restored:", error);
    }
  }

  // Program, vertex buffer, uniform locations and spectrum texture, on the canvas's context.
  setUpWebGL() {
    const gl = this.canvas.getContext("webgl", {
      antialias: false,
      alpha: false,
      powerPreference: "low-power",
    });
    if (!gl) throw new Error("WebGL unavailable");

    const program = gl.createProgram();
    const compile = ShaderVisualizer.compileShader;
    gl.attachShader(program, compile(gl, gl.VERTEX_SHADER, FULLSCREEN_VERTEX));
    gl.attachShader(program, compile(gl, gl.FRAGMENT_SHADER, this.fragmentSource));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      throw new Error(gl.getProgramInfoLog(program) || "shader program did not link");
    }
    gl.useProgram(program);

    // One triangle larger than the clip square covers every pixel of the buffer.
    const buffer = gl.createBuffer();
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-1, -1, 3, -1, -1, 3]), gl.STATIC_DRAW);
    const position = gl.getAttribLocation(program, "a_pos");
    gl.enableVertexAttribArray(position);
    gl.vertexAttribPointer(position, 2, gl.FLOAT, false, 0, 0);

    for (const name of ShaderVisualizer.COMMON_UNIFORMS.concat(this.ownUniforms)) {
      this.uniforms[name] = gl.getUniformLocation(program, name);
    }

    const texture = gl.createTexture();
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    gl.texImage2D(
      gl.TEXTURE_2D,
      0,
      gl.LUMINANCE,
      AUDIO_BANDS,
      1,
      0,
      gl.LUMINANCE,
      gl.UNSIGNED_BYTE,
      this.texels,
    );
    gl.uniform1i(this.uniforms.u_spectrum, 0);

    this.gl = gl;
    this.program = program;
  }

  resize() {
    if (!this.gl) return;
    const rect = this.canvas.getBoundingClientRect();
    const width = Math.max(1, Math.round(rect.width * this.scale));
    const height = Math.max(1, Math.round(rect.height * this.scale));
    Visualizer.sizeCanvas(this.canvas, width, height);
    this.gl.viewport(0, 0, width, height);
  }

  setUniforms(dt, now) {}

  draw(dt, now) {
    // Until the context is back the frames pass without drawing; energy and colours still ease.
    if (this.contextLost) return;
    const gl = this.gl;
    const uniforms = this.uniforms;
    for (let i = 0; i < AUDIO_BANDS; i++) {
      this.texels[i] = Math.round(Math.min(1, audioFeed.bands[i]) * 255);
    }
    const { LUMINANCE, UNSIGNED_BYTE } = gl;
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, AUDIO_BANDS, 1, LUMINANCE, UNSIGNED_BYTE, this.texels);

    gl.uniform2f(uniforms.u_res, this.canvas.width, this.canvas.height);
    gl.uniform1f(uniforms.u_energy, this.energy);
    const { c1, c2, c3, sky, base } = this.colors;
    gl.uniform3f(uniforms.u_c1, c1[0], c1[1], c1[2]);
    gl.uniform3f(uniforms.u_c2, c2[0], c2[1], c2[2]);
    gl.uniform3f(uniforms.u_c3, c3[0], c3[1], c3[2]);
    gl.uniform3f(uniforms.u_sky, sky[0], sky[1], sky[2]);
    gl.uniform3f(uniforms.u_base, base[0], base[1], base[2]);
    gl.uniform1f(uniforms.u_audio, audioFeed.mix);
    gl.uniform1f(uniforms.u_beat, audioFeed.beat);

    this.setUniforms(dt, now);
    const period = this.timePeriod;
    gl.uniform1f(uniforms.u_time, period ? ShaderVisualizer.wrap(this.time, period) : this.time);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }
}

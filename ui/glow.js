// The glow background: the cover's accent colour with light blooming out of the cover frame's
// edges, brightened around the frame by the spectrum and swelling with the loudness.
"use strict";

// The shader's motion, sin(0.7 t) and sin(0.5 t), repeats every 20π of u_time; the dither, the
// only other use of u_time, is new noise every frame anyway.
const GLOW_PERIOD = 20 * Math.PI;

const GLOW_FRAGMENT = `
precision highp float;

uniform vec2 u_res;
uniform float u_time;
uniform float u_energy;
uniform float u_audio;
uniform float u_beat;
uniform vec3 u_c1;
uniform vec3 u_c2;
uniform vec3 u_c3;
uniform vec3 u_base;
uniform sampler2D u_spectrum;
uniform float u_level;
uniform vec4 u_cover;
uniform float u_corner;

const float PI = 3.14159265359;

// Negative inside, 0 on the outline, the distance outside.
float roundedBox(vec2 p, vec2 halfSize, float r) {
  vec2 q = abs(p) - halfSize + r;
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - r;
}

float hash(vec2 p) {
  p = fract(p * vec2(123.34, 456.21));
  p += dot(p, p + 45.32);
  return fract(p.x * p.y);
}

void main() {
  vec2 rel = gl_FragCoord.xy - u_cover.xy;
  vec2 halfSize = u_cover.zw;
  float d = max(roundedBox(rel, halfSize, u_corner), 0.0);

  // 0 straight below the cover, 1 straight above; left and right mirror each other.
  float around = abs(atan(rel.x, -rel.y)) / PI;
  // Five neighbouring samples so adjacent bands blend instead of making lumps.
  float amp = 0.0;
  for (int k = -2; k <= 2; k++) {
    amp += texture2D(u_spectrum, vec2(clamp(around + float(k) * 0.05, 0.0, 1.0), 0.5)).r;
  }
  amp /= 5.0;

  float energyFactor = 0.5 + 0.5 * u_energy;
  float ambient = 0.42 + 0.08 * sin(u_time * 0.7 + around * 6.2832);
  float local = mix(ambient, amp, u_audio) * energyFactor;
  float overall = mix(0.42 + 0.06 * sin(u_time * 0.5), u_level, u_audio) * energyFactor;

  // Bottom left and top right take c1, bottom right c2, top left c3.
  vec2 q = clamp(rel / (halfSize * 2.4) + 0.5, 0.0, 1.0);
  vec3 colour = mix(mix(u_c1, u_c2, q.x), mix(u_c3, u_c1, q.x), q.y);

  float kick = u_beat * u_audio;
  // The same width on every side keeps the halo parallel to the cover's edges.
  float reach = halfSize.x * (0.1 + 0.55 * overall + 0.1 * kick);
  float glow = exp(-d / reach) * (0.45 + 1.1 * local + 0.35 * kick);
  vec3 light = 1.0 - exp(-colour * glow * 1.6);

  vec3 result = u_base + light * (1.0 - u_base * 0.6);
  result += (hash(gl_FragCoord.xy + fract(u_time)) - 0.5) / 255.0;
  gl_FragColor = vec4(result, 1.0);
}
`;

class Glow extends ShaderVisualizer {
  constructor(canvas, cover) {
    super(canvas, GLOW_FRAGMENT, ["u_cover", "u_corner", "u_level"], { timePeriod: GLOW_PERIOD });
    this.cover = cover;
  }

  setUniforms(dt) {
    const gl = this.gl;
    const uniforms = this.uniforms;
    this.time += dt * (0.4 + 0.6 * this.energy);

    // Read every frame, so the halo follows the cover's shrink while paused.
    const r = this.cover.getBoundingClientRect();
    const c = this.canvas.getBoundingClientRect();
    const scale = this.scale;
    gl.uniform4f(
      uniforms.u_cover,
      (r.left - c.left + r.width / 2) * scale,
      (c.bottom - (r.top + r.height / 2)) * scale,
      (r.width / 2) * scale,
      (r.height / 2) * scale,
    );
    // The cover frame's 12 px corner radius.
    gl.uniform1f(uniforms.u_corner, 12 * scale);

    let sum = 0;
    for (let i = 0; i < AUDIO_BANDS; i++) sum += audioFeed.bands[i];
    gl.uniform1f(uniforms.u_level, Math.min(1, (sum / AUDIO_BANDS) * 1.3));
  }
}

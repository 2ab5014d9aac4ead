// The default background: three curtains of northern lights over a sky tinted by the cover,
// turning into a mirrored spectrum display while music is heard.
"use strict";

const AURORA_FRAGMENT = `
precision highp float;

uniform vec2 u_res;
uniform float u_time;
uniform float u_energy;
uniform vec3 u_c1;
uniform vec3 u_c2;
uniform vec3 u_c3;
uniform vec3 u_sky;
uniform sampler2D u_spectrum;
uniform float u_audio;
uniform float u_beat;
uniform float u_treble;
uniform float u_shimmer;

float hash(vec2 p) {
  p = fract(p * vec2(123.34, 456.21));
  p += dot(p, p + 45.32);
  return fract(p.x * p.y);
}

float noise(vec2 p) {
  vec2 i = floor(p);
  vec2 f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  float bottom = mix(hash(i), hash(i + vec2(1.0, 0.0)), u.x);
  float top = mix(hash(i + vec2(0.0, 1.0)), hash(i + vec2(1.0, 1.0)), u.x);
  return mix(bottom, top, u.y);
}

float fbm(vec2 p) {
  float v = 0.0;
  float a = 0.5;
  for (int octave = 0; octave < 5; octave++) {
    v += a * noise(p);
    p = p * 2.03 + vec2(1.7, 9.2);
    a *= 0.5;
  }
  return v;
}

float spectrumAt(float x) {
  return texture2D(u_spectrum, vec2(x, 0.5)).r;
}

vec3 ribbon(vec2 p, float t, float seed, vec3 low, vec3 high, float height, float amp) {
  float drive = mix(1.0, amp, u_audio);
  float fold = fbm(vec2(p.x * 0.55 + seed, t * 0.05 + seed)) - 0.5;
  float base = height + fold * 1.1 + 0.035 * sin(p.x * 3.1 + t * 0.4 + seed);
  // A loud band reaches down as well as up.
  base -= u_audio * amp * 0.07;
  float d = p.y - base;

  float fine = noise(vec2(p.x * 42.0 + fold * 12.0 + seed, u_shimmer));
  float broad = fbm(vec2(p.x * 8.0 + fold * 7.0 + seed, p.y * 0.45 - t * 0.12));
  float rays = mix(0.5, 1.0, fine) * (0.25 + 1.5 * broad * broad);
  rays *= mix(1.0, 0.3 + 1.9 * amp, u_audio);

  float tall = mix(0.10, 0.34, fbm(vec2(p.x * 1.1 - t * 0.03, seed + 3.0)))
             * mix(0.85, 1.15, u_energy);
  tall *= mix(1.0, 0.4 + 2.4 * drive, u_audio);

  float body = smoothstep(-0.008, 0.02, d) * exp(-max(d, 0.0) / tall);
  float edge = exp(-abs(d) * 70.0) * (0.9 + u_beat * u_audio * 1.4);
  float halo = exp(-abs(d) * 5.0) * 0.10;
  float presence = smoothstep(0.30, 0.60, fbm(vec2(p.x * 0.5 - t * 0.03 + seed, seed * 1.7)));

  vec3 colour = mix(low, high, smoothstep(0.0, tall * 1.6, d));
  return colour * ((body + edge) * rays + halo) * presence;
}

float stars(vec2 frag, float t) {
  vec2 grid = frag / 4.0;
  vec2 cell = floor(grid);
  float h = hash(cell);
  float twinkle = 0.6 + 0.4 * sin(t * 1.3 + h * 40.0);
  float r = length(fract(grid) - vec2(0.5));
  float s = clamp((0.45 - r) / 0.45, 0.0, 1.0);
  float spot = s * s * (3.0 - 2.0 * s);
  return h >= 0.9985 ? twinkle * spot : 0.0;
}

void main() {
  vec2 uv = gl_FragCoord.xy / u_res;
  vec2 p = vec2(uv.x * u_res.x / u_res.y, uv.y);
  float t = u_time;

  // Near black at the bottom, where the title reads.
  vec3 sky = mix(u_sky * 0.35, u_sky * 1.3, smoothstep(0.0, 1.0, uv.y));
  sky += stars(gl_FragCoord.xy, t) * (0.18 + 0.4 * u_treble * u_audio) * smoothstep(0.3, 0.9, uv.y);

  // Spectrum mirrored about the centre line: lowest bands at the outer edges.
  float e = abs(uv.x - 0.5) * 2.0;
  float f = clamp((1.0 - e) / 0.7, 0.0, 1.0);
  float a1 = spectrumAt(clamp(f + 0.04 * sin(p.x * 2.0), 0.0, 1.0));
  float a2 = spectrumAt(clamp(f * 0.85 + 0.08, 0.0, 1.0));
  float a3 = spectrumAt(clamp(f * 0.7, 0.0, 1.0));

  vec3 light = ribbon(p, t, 0.0, u_c1, u_c2, 0.46, a1);
  light += 0.85 * ribbon(p * vec2(0.8, 1.0) + vec2(4.1, 0.0), t * 1.13, 7.3, u_c2, u_c3, 0.62, a2);
  light += 0.7 * ribbon(p * vec2(1.3, 1.0) + vec2(-6.0, 0.0), t * 0.87, 13.7, u_c3, u_c1, 0.32, a3);
  light *= 0.6 + 0.7 * u_energy;
  light *= 1.0 + u_beat * u_audio * 0.35;
  light *= smoothstep(0.0, 0.3, uv.y);

  // Keep hues rich where ribbons overlap.
  float luma = dot(light, vec3(0.299, 0.587, 0.114));
  light = max(luma + 1.35 * (light - luma), 0.0);

  // Soft tone map: overlapping ribbons glow instead of clipping.
  vec3 colour = 1.0 - exp(-(sky + light) * 1.3);
  // Dither against banding in the gradients.
  colour += (hash(gl_FragCoord.xy + fract(t)) - 0.5) / 255.0;
  gl_FragColor = vec4(colour, 1.0);
}
`;

class Aurora extends ShaderVisualizer {
  constructor(canvas) {
    super(canvas, AURORA_FRAGMENT, ["u_treble", "u_shimmer"]);
    this.shimmer = 0;
  }

  setUniforms(dt) {
    const { treble, bass, mix } = audioFeed;
    this.shimmer += dt * (0.7 + treble * mix * 5);
    // Paused (energy near 0.15) the lights drift at under 40% of their pace; bass makes them dance.
    this.time += dt * (0.25 + 0.75 * this.energy + bass * mix * 0.9);
    this.gl.uniform1f(this.uniforms.u_treble, treble);
    this.gl.uniform1f(this.uniforms.u_shimmer, this.shimmer);
  }
}

// The default background: three curtains of northern lights over a sky tinted by the cover,
// turning into a mirrored spectrum display while music is heard.
"use strict";

// The shader's value noise repeats every 50 lattice cells across and 100 up.
const AURORA_ACROSS = 50;
const AURORA_UP = 100;
const AURORA_OCTAVES = 5;
// u_time reaches the shader only in the stars' twinkle, sin(1.3 t), which repeats on this
// period, and in the dither, which is new noise every frame anyway.
const AURORA_TWINKLE_PERIOD = (2 * Math.PI) / 1.3;
// Each ribbon runs on its own multiple of the time; its time terms go to its uniform.
const AURORA_RIBBONS = [
  { pace: 1, uniform: "u_ribbon1" },
  { pace: 1.13, uniform: "u_ribbon2" },
  { pace: 0.87, uniform: "u_ribbon3" },
];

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
// Time terms of each ribbon, wrapped by the script (see Aurora.setUniforms). Columns 0 to 2
// hold octaves 0 to 3 of the drift of the fold (up), of the rays (up) and along the curtain
// (across); column 3 holds their octave 4 and the sway's phase.
uniform mat4 u_ribbon1;
uniform mat4 u_ribbon2;
uniform mat4 u_ribbon3;

const vec2 ACROSS = vec2(1.0, 0.0);
const vec2 UP = vec2(0.0, 1.0);
const vec2 PERIOD = vec2(50.0, 100.0);
const vec2 OCTAVE_OFFSET = vec2(1.7, 9.2);

float hash(vec2 p) {
  p = fract(p * vec2(123.34, 456.21));
  p += dot(p, p + 45.32);
  return fract(p.x * p.y);
}

// The lattice wraps every PERIOD cells. The hash repeats there in exact arithmetic already
// (50 × 123.34 and 100 × 456.21 are whole numbers); wrapping the cells makes the noise repeat
// exactly in 32-bit floats too, so a time term wrapped onto the period continues seamlessly.
float noise(vec2 p) {
  vec2 cell = floor(p);
  vec2 f = fract(p);
  vec2 u = f * f * (3.0 - 2.0 * f);
  // The half keeps the quotient clear of whole numbers, which rounding could otherwise cross.
  vec2 i = cell - PERIOD * floor((cell + 0.5) / PERIOD);
  vec2 j = i + 1.0;
  j -= PERIOD * step(PERIOD - 0.5, j);
  float bottom = mix(hash(i), hash(vec2(j.x, i.y)), u.x);
  float top = mix(hash(vec2(i.x, j.y)), hash(j), u.x);
  return mix(bottom, top, u.y);
}

// Five octaves of noise, octave k moved along axis by its drift (drift.xyzw, then drift4). A time
// shift s of the input moves octave k by 2.03^k × s: the script hands these over, wrapped onto
// the noise's period.
float fbm(vec2 p, vec4 drift, float drift4, vec2 axis) {
  float v = 0.5 * noise(p + drift.x * axis);
  p = p * 2.03 + OCTAVE_OFFSET;
  v += 0.25 * noise(p + drift.y * axis);
  p = p * 2.03 + OCTAVE_OFFSET;
  v += 0.125 * noise(p + drift.z * axis);
  p = p * 2.03 + OCTAVE_OFFSET;
  v += 0.0625 * noise(p + drift.w * axis);
  p = p * 2.03 + OCTAVE_OFFSET;
  return v + 0.03125 * noise(p + drift4 * axis);
}

float spectrumAt(float x) {
  return texture2D(u_spectrum, vec2(x, 0.5)).r;
}

// The ribbon's time t enters through terms (layout above): as the drifts 0.05 t of the fold,
// -0.12 t of the rays and -0.03 t along the curtain, and as the sway's phase 0.4 t.
vec3 ribbon(vec2 p, float seed, vec3 low, vec3 high, float height, float amp, mat4 terms) {
  float drive = mix(1.0, amp, u_audio);
  float fold = fbm(vec2(p.x * 0.55 + seed, seed), terms[0], terms[3].x, UP) - 0.5;
  float base = height + fold * 1.1 + 0.035 * sin(p.x * 3.1 + terms[3].w + seed);
  // A loud band reaches down as well as up.
  base -= u_audio * amp * 0.07;
  float d = p.y - base;

  float fine = noise(vec2(p.x * 42.0 + fold * 12.0 + seed, u_shimmer));
  float broad = fbm(vec2(p.x * 8.0 + fold * 7.0 + seed, p.y * 0.45), terms[1], terms[3].y, UP);
  float rays = mix(0.5, 1.0, fine) * (0.25 + 1.5 * broad * broad);
  rays *= mix(1.0, 0.3 + 1.9 * amp, u_audio);

  float tall = mix(0.10, 0.34, fbm(vec2(p.x * 1.1, seed + 3.0), terms[2], terms[3].z, ACROSS))
             * mix(0.85, 1.15, u_energy);
  tall *= mix(1.0, 0.4 + 2.4 * drive, u_audio);

  float body = smoothstep(-0.008, 0.02, d) * exp(-max(d, 0.0) / tall);
  float edge = exp(-abs(d) * 70.0) * (0.9 + u_beat * u_audio * 1.4);
  float halo = exp(-abs(d) * 5.0) * 0.10;
  float presence =
      smoothstep(0.30, 0.60, fbm(vec2(p.x * 0.5 + seed, seed * 1.7), terms[2], terms[3].z, ACROSS));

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

  vec3 light = ribbon(p, 0.0, u_c1, u_c2, 0.46, a1, u_ribbon1);
  light += 0.85 * ribbon(p * vec2(0.8, 1.0) + vec2(4.1, 0.0), 7.3, u_c2, u_c3, 0.62, a2, u_ribbon2);
  light +=
      0.7 * ribbon(p * vec2(1.3, 1.0) + vec2(-6.0, 0.0), 13.7, u_c3, u_c1, 0.32, a3, u_ribbon3);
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
    const ribbonUniforms = AURORA_RIBBONS.map(({ uniform }) => uniform);
    super(canvas, AURORA_FRAGMENT, ["u_treble", "u_shimmer", ...ribbonUniforms], {
      timePeriod: AURORA_TWINKLE_PERIOD,
    });
    this.shimmer = 0;
    // One ribbon's time terms, laid out as its matrix uniform (column by column).
    this.ribbonTerms = new Float32Array(16);
  }

  setUniforms(dt) {
    const { treble, bass, mix } = audioFeed;
    const gl = this.gl;
    const uniforms = this.uniforms;
    const wrap = ShaderVisualizer.wrap;
    this.shimmer += dt * (0.7 + treble * mix * 5);
    // Paused (energy near 0.15) the lights drift at under 40% of their pace; bass makes them dance.
    this.time += dt * (0.25 + 0.75 * this.energy + bass * mix * 0.9);
    gl.uniform1f(uniforms.u_treble, treble);
    // The shimmer is the fine noise's coordinate up.
    gl.uniform1f(uniforms.u_shimmer, wrap(this.shimmer, AURORA_UP));

    // The time terms of each ribbon, computed in double precision and wrapped onto the periods
    // the shader repeats on, so that 32-bit floats carry them precisely however long the page
    // runs, and the wraps leave no seam. Octaves 0 to 3 fill columns 0 to 2, octave 4 column 3.
    const terms = this.ribbonTerms;
    for (const { pace, uniform } of AURORA_RIBBONS) {
      const t = this.time * pace;
      for (let octave = 0, scale = 1; octave < AURORA_OCTAVES; octave++, scale *= 2.03) {
        // This octave's fold, rays and along drifts: a row of columns 0 to 2, or column 3.
        const [fold, rays, along] = octave < 4 ? [octave, octave + 4, octave + 8] : [12, 13, 14];
        terms[fold] = wrap(scale * 0.05 * t, AURORA_UP);
        terms[rays] = wrap(scale * -0.12 * t, AURORA_UP);
        terms[along] = wrap(scale * -0.03 * t, AURORA_ACROSS);
      }
      terms[15] = wrap(0.4 * t, 2 * Math.PI);
      gl.uniformMatrix4fv(uniforms[uniform], false, terms);
    }
  }
}

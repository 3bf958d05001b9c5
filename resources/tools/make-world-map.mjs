#!/usr/bin/env node
// Turns the Natural Earth land outlines of the npm package world-atlas (land-110m.json, TopoJSON) into the
// connection screen's world picture: an equirectangular SVG from 180° W to 180° E and from 85° N to 60° S.
//
//   npm pack world-atlas@2 && tar xzf world-atlas-2.0.2.tgz
//   node resources/tools/make-world-map.mjs package/land-110m.json resources/app/Resources/map/ConnectionWorldMap.svg
//
// Uses nothing but node itself, so the output can be made again from the package alone.
import { readFileSync, writeFileSync } from "node:fs";

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error("usage: make-world-map.mjs <land-110m.json> <output.svg>");
  process.exit(2);
}

// The picture's extent; the view code relies on it.
const north = 85, south = -60;
const width = 3600, height = Math.round((width * (north - south)) / 360); // 1450
const sea = "#EAF2EF", land = "#C9DDD6", coast = "#B3CCC4";

const topology = JSON.parse(readFileSync(input, "utf8"));
const { scale, translate } = topology.transform;

// Quantised, delta-encoded arcs to longitude/latitude.
const arcs = topology.arcs.map((arc) => {
  let x = 0, y = 0;
  return arc.map(([dx, dy]) => {
    x += dx; y += dy;
    return [x * scale[0] + translate[0], y * scale[1] + translate[1]];
  });
});

function ring(indices) {
  const points = [];
  for (const index of indices) {
    const arc = index < 0 ? arcs[~index].slice().reverse() : arcs[index];
    arc.forEach((p, i) => { if (i > 0 || points.length === 0) points.push(p); });
  }
  return points;
}

const project = ([lon, lat]) => [((lon + 180) / 360) * width, ((north - lat) / (north - south)) * height];
const fmt = (v) => (Math.round(v * 10) / 10).toString();

function ringPath(points) {
  const projected = points.map(project);
  const parts = projected.map(([x, y], i) => (i === 0 ? "M" : "L") + fmt(x) + " " + fmt(y));
  return parts.join("") + "Z";
}

const polygons = [];
function collect(geometry) {
  if (geometry.type === "GeometryCollection") geometry.geometries.forEach(collect);
  else if (geometry.type === "Polygon") polygons.push(geometry.arcs);
  else if (geometry.type === "MultiPolygon") geometry.arcs.forEach((p) => polygons.push(p));
}
collect(topology.objects.land);

// A ring that crosses the 180th meridian (Chukotka, Fiji) is made continuous and drawn once more a world away,
// so that each side of the picture gets its part instead of a band across the whole width.
function unwrapped(points) {
  const out = [points[0].slice()];
  for (let i = 1; i < points.length; i++) {
    let [lon, lat] = points[i];
    const previous = out[i - 1][0];
    while (lon - previous > 180) lon -= 360;
    while (lon - previous < -180) lon += 360;
    out.push([lon, lat]);
  }
  return out;
}

let d = "";
for (const polygon of polygons) {
  for (const r of polygon) {
    const points = unwrapped(ring(r));
    // Rings wholly south of the picture (Antarctica) are left out.
    if (points.every(([, lat]) => lat < south)) continue;
    d += ringPath(points);
    const lons = points.map(([lon]) => lon);
    if (Math.min(...lons) < -180) d += ringPath(points.map(([lon, lat]) => [lon + 360, lat]));
    if (Math.max(...lons) > 180) d += ringPath(points.map(([lon, lat]) => [lon - 360, lat]));
  }
}

const svg = `<?xml version="1.0" encoding="UTF-8"?>
<!-- Made by resources/tools/make-world-map.mjs from world-atlas land-110m.json (Natural Earth, public domain). -->
<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${width} ${height}" width="${width}" height="${height}">
<rect width="${width}" height="${height}" fill="${sea}"/>
<path fill="${land}" fill-rule="evenodd" stroke="${coast}" stroke-width="2" stroke-linejoin="round" d="${d}"/>
</svg>
`;
writeFileSync(output, svg);
console.log(`${output}: ${polygons.length} polygons, ${svg.length} bytes`);

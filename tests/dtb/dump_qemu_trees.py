#!/usr/bin/python3
"""Writes the device trees QEMU hands a kernel on the boards the image is
tested on, as test fixtures: qemu_virt.dtb (QEMU's own tree for -M virt)
and qemu_vexpress_a9.dtb, qemu_vexpress_a15.dtb (a small board description
of our own, completed by QEMU's loader with its memory node, /chosen and
its virtio-mmio transports, as QEMU does for any -dtb it is given).

Usage: dump_qemu_trees.py QEMU DTC OUTDIR
"""
import os
import subprocess
import sys
import tempfile

VEXPRESS_BASE = '''/dts-v1/;
/ {
    model = "zorun test board, vexpress-like";
    compatible = "arm,vexpress";
    interrupt-parent = <&gic>;
    #address-cells = <1>;
    #size-cells = <1>;
    cpus {
        #address-cells = <1>;
        #size-cells = <0>;
        cpu@0 { device_type = "cpu"; compatible = "arm,CPU"; reg = <0>; };
    };
    gic: interrupt-controller@2c001000 {
        compatible = "arm,GIC";
        #interrupt-cells = <3>;
        interrupt-controller;
        reg = <0x2c001000 0x1000>, <0x2c002000 0x2000>;
    };
    chosen { };
};
'''

# name, machine, cpu, GIC of our base tree (None: QEMU's own tree), memory
BOARDS = [
    ('qemu_virt', 'virt', 'cortex-a15', None, '512M'),
    ('qemu_vexpress_a9', 'vexpress-a9', 'cortex-a9', 'cortex-a9-gic', '256M'),
    ('qemu_vexpress_a15', 'vexpress-a15', 'cortex-a15', 'cortex-a15-gic', '256M'),
]


def main():
    qemu, dtc, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, QEMU_AUDIO_DRV='none')
    with tempfile.TemporaryDirectory(prefix='zorun-qemu-trees-') as scratch:
        # The vexpress loader only writes a tree for a kernel it loads.
        kernel = os.path.join(scratch, 'kernel.bin')
        with open(kernel, 'wb') as f:
            f.write(bytes(4096))
        for name, machine, cpu, gic, memory in BOARDS:
            target = os.path.join(out, name + '.dtb')
            argv = [qemu, '-M', f'{machine},dumpdtb={target}', '-cpu', cpu, '-m', memory,
                    '-display', 'none', '-monitor', 'none', '-serial', 'none', '-nic', 'none']
            if gic:
                src = os.path.join(scratch, name + '.dts')
                base = os.path.join(scratch, name + '-base.dtb')
                with open(src, 'w') as f:
                    f.write(VEXPRESS_BASE.replace('arm,CPU', f'arm,{cpu}')
                            .replace('arm,GIC', f'arm,{gic}'))
                subprocess.run([dtc, '-q', '-I', 'dts', '-O', 'dtb', '-o', base, src],
                               check=True)
                argv += ['-kernel', kernel, '-dtb', base]
            run = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=60)
            if run.returncode != 0 or not os.path.exists(target):
                sys.exit(f'dump_qemu_trees: {" ".join(argv)} failed ({run.returncode}):\n'
                         f'{run.stderr[-2000:]}')
    return 0


if __name__ == '__main__':
    sys.exit(main())

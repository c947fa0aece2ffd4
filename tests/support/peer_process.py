"""The test peer started as a process for the Python tests that need one."""
import os
import subprocess
import time


def start_peer(peer, scenario, pipe_dir, work):
    """Starts `peer` serving `scenario` on `pipe_dir`, logging into `work`,
    and returns its process once it says it is ready."""
    ready = os.path.join(work, 'ready')
    env = dict(os.environ, VARENTA_PIPE_DIR=pipe_dir)
    process = subprocess.Popen([peer, '--scenario', scenario, '--log',
                                os.path.join(work, 'requests.log'), '--ready', ready], env=env)
    for _ in range(200):
        if os.path.exists(ready):
            return process
        time.sleep(0.05)
    process.kill()
    raise AssertionError('the peer did not get ready')
